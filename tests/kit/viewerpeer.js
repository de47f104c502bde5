// What every viewer page does with the streamer's offer: plays what it brings, hands each
// data channel to onChannel and gives back the answer's SDP.
async function answerOffer(pc, offer, onChannel, mediaElement) {
  pc.ondatachannel = (e) => onChannel(e.channel);
  pc.ontrack = (e) => {
    const el = mediaElement(e.track.kind);
    el.srcObject = e.streams[0] || new MediaStream([e.track]);
    el.play().catch(() => {});
  };
  await pc.setRemoteDescription({type: offer.type, sdp: offer.sdp});
  await pc.setLocalDescription(await pc.createAnswer());
  // The streamer reads candidates from the answer only: wait for all of them.
  await new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') resolve(); };
    setTimeout(resolve, 15000);
  });
  return pc.localDescription.sdp;
}
