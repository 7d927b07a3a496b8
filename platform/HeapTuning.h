#pragma once

// The C runtime's heap, fitted to the launcher: many threads (the network layer's, the
// unpacking and writing pools) take turns with short-lived buffers of a few MiB.
namespace HeapTuning {

// Caps the heaps the allocator keeps apart for threads at `heaps`. An allocator that
// gives every new thread a heap of its own keeps each one's freed buffers there, out
// of reach of the others, and the process grows well past what it ever holds at once.
// Call first thing in main(), before any thread starts: heaps made before stay.
void limitThreadHeaps(int heaps);

// How many such heaps the allocator has made so far; -1 when the system does not tell.
int threadHeapCount();

} // namespace HeapTuning
