import WaveBackground from './waves/WaveBackground.jsx';

export default function Waves() {
  return (
    <div className="waves" aria-hidden="true">
      <WaveBackground
        horizonColor="#041018"
        waveColor="#0b4a72"
        crestColor="#7ed8ff"
        speed={0.45}
        amplitude={5}
        waveScale={0.55}
        waveRatio={1}
        swell={30}
        turbulence={21.5}
        tilt={1.14}
        zoom={1}
        height={6.3}
        fogDepth={20}
        detail="medium"
        brightness={1}
        opacity={1}
        mouseInteraction
        parallaxStrength={0.5}
        grain
        grainIntensity={0.04}
      />
    </div>
  );
}
