// The timer functions the data layer uses, passed in so tests can drive time by hand.
// A clock is {now(), setTimeout(fn, ms), clearTimeout(h), setInterval(fn, ms), clearInterval(h)}.
export const realClock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h),
};
