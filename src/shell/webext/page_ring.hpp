#pragma once
// What the shell and its web-process module say to each other about a page's byte ring.
// Only WebKit's own channel between the two processes carries these messages: the ring's
// descriptor travels in a message's descriptor list, never as a name or path.

namespace otl::shell::page_ring {

// Shell -> page, once per page commit: parameters (t generation), one descriptor, the ring.
// Answered with an empty message when the ring is mapped.
inline constexpr char kRing[] = "otl-ring";
// Shell -> page, one per batch: parameters (t generation, s batch JSON text, t offset,
// t length). The batch's raw bytes lie at [offset, offset + length) of the generation's ring,
// or, with one descriptor in the list, at [0, length) of a memory file of their own (a batch
// larger than a ring slot). Answered once the page has run the batch, or at once when the
// page it was meant for is gone.
inline constexpr char kBatch[] = "otl-batch";

}  // namespace otl::shell::page_ring
