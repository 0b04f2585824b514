#pragma once

#include <cstddef>

namespace platform {

// Hands the whole pages inside [data, data + size) back to the kernel: the process stops holding
// them, they read as zeros afterwards and become resident again only when written. For scratch
// buffers whose content no longer matters, such as the batch buffers once a burst of traffic is
// over. The partial pages at either end are kept.
void releaseScratchPages(void* data, std::size_t size);

} // namespace platform
