#pragma once

// Fills count bytes from the kernel: strong reads "/dev/random", otherwise "/dev/urandom". When
// the device cannot be read, a strong request fails and any other falls back to the process's
// pseudo-random generator.
bool Randomize(void* buffer, unsigned int count, bool strong);
