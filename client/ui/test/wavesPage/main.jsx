// The page's wave background alone, without grain, for pixel comparisons.
import { createRoot } from 'react-dom/client';
import WaveBackground from '../../src/waves/WaveBackground.jsx';
import { look } from '../../src/Waves.jsx';

createRoot(document.getElementById('root')).render(<WaveBackground {...look} grain={false} />);
