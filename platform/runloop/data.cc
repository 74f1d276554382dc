// Data (byte blocks) and arrays (of plain pointers).
#include <cstdlib>

#include "platform/runloop/internal.h"

namespace {
const uint8_t kNoBytes[1] = {0};  // what an empty data object points to: never null
}  // namespace

__CFData::~__CFData() {
  if (freeBytes) std::free(const_cast<uint8_t*>(bytes));
}

CFDataRef CFDataCreate(CFAllocatorRef, const uint8_t* bytes, CFIndex length) {
  if (length < 0 || (length > 0 && !bytes)) return nullptr;
  auto* data = new __CFData;
  data->copy.assign(bytes, bytes + length);
  data->bytes = length > 0 ? data->copy.data() : kNoBytes;
  data->length = length;
  return data;
}

// With kCFAllocatorNull the bytes stay the caller's; with any other deallocator they are taken
// over and handed to free() when the object goes, so they must come from malloc.
CFDataRef CFDataCreateWithBytesNoCopy(CFAllocatorRef, const uint8_t* bytes, CFIndex length,
                                      CFAllocatorRef bytesDeallocator) {
  if (length < 0 || (length > 0 && !bytes)) return nullptr;
  auto* data = new __CFData;
  data->bytes = bytes ? bytes : kNoBytes;
  data->length = length;
  data->freeBytes = bytes && bytesDeallocator != kCFAllocatorNull;
  return data;
}

const uint8_t* CFDataGetBytePtr(CFDataRef data) { return data ? data->bytes : nullptr; }

CFIndex CFDataGetLength(CFDataRef data) { return data ? data->length : 0; }

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex capacity, const void*) {
  auto* array = new __CFArray;
  if (capacity > 0) array->values.reserve(static_cast<size_t>(capacity));
  return array;
}

CFIndex CFArrayGetCount(CFArrayRef array) {
  return array ? static_cast<CFIndex>(array->values.size()) : 0;
}

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  if (!array || index < 0 || index >= CFArrayGetCount(array)) return nullptr;
  return array->values[static_cast<size_t>(index)];
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value) {
  if (array) array->values.push_back(value);
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef array, CFIndex index) {
  if (!array || index < 0 || index >= CFArrayGetCount(array)) return;
  array->values.erase(array->values.begin() + index);
}
