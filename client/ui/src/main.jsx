import { createRoot } from 'react-dom/client';
import App from './App.jsx';
import { takeLocalKey } from './api.js';
import './fonts.css';
import './styles.css';

takeLocalKey();
createRoot(document.getElementById('root')).render(<App />);
