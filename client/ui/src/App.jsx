import { useEffect, useState } from 'react';

export default function App() {
  const [health, setHealth] = useState(null);
  useEffect(() => {
    fetch('local/health')
      .then((r) => r.json())
      .then(setHealth)
      .catch(() => setHealth(null));
  }, []);
  return (
    <div className="app">
      <p className="logo">KORVO</p>
      <p className="meta dim">{health ? health.mode : 'Секунда…'}</p>
    </div>
  );
}
