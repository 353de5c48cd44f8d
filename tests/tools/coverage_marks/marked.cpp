int whole(int x) { // no-input: dead
  return x;
}

int body(int x) {
  if (x < 0) { // no-input: system
    x = -x;
  }
  if (x == 7) { // no-input: runner
    return 1;
  } else {
    return 2;
  }
  return x;
}
