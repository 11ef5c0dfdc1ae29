// Makes the page lay itself out again: a forced layout pass and resize
// events on the window and the visual viewport, now, on the next frame and
// 120 ms later. Each step ignores its own failure.
(() => {
  const step = () => {
    try { document.documentElement.getBoundingClientRect(); } catch (e) {}
    try { window.dispatchEvent(new Event("resize")); } catch (e) {}
    try { if (window.visualViewport) window.visualViewport.dispatchEvent(new Event("resize")); } catch (e) {}
  };
  step();
  if (typeof window.requestAnimationFrame === "function") window.requestAnimationFrame(step);
  setTimeout(step, 120);
})();
