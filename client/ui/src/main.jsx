import { createRoot } from 'react-dom/client';
import App from './App.jsx';
import './fonts.css';
import './styles.css';

createRoot(document.getElementById('root')).render(<App />);
