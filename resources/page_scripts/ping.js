// Smallest program: answers its argument, so tests can check that arguments arrive as JSON.
function (value) {
  return value;
}
