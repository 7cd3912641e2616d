import WaveBackground from './waves/WaveBackground.jsx';

// The page's sea: its horizon is the page's own background colour.
export const look = {
  horizonColor: '#041018',
  waveColor: '#0b4a72',
  crestColor: '#7ed8ff',
  speed: 0.45,
  amplitude: 5,
  waveScale: 0.55,
  waveRatio: 1,
  swell: 30,
  turbulence: 21.5,
  tilt: 1.14,
  zoom: 1,
  height: 6.3,
  fogDepth: 20,
  detail: 'medium',
  brightness: 1,
  opacity: 1,
  mouseInteraction: true,
  parallaxStrength: 0.5,
  grain: true,
  grainIntensity: 0.04,
};

export default function Waves() {
  return (
    <div className="waves" aria-hidden="true">
      <WaveBackground {...look} />
    </div>
  );
}
