// 128-bit universally unique identifiers.
//
// Core_uuid(false) (and the default) is the nil uuid, all zero bits;
// Core_uuid(true) is a new random (version 4) uuid drawn from the operating
// system's random source. The text form is the usual 36-character
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower-case hex.
#ifndef CORE_CORE_UUID_H
#define CORE_CORE_UUID_H

#include "chd/core/core_export.h"

#include <cstdint>
#include <iosfwd>
#include <string>

#include "chd/core/core_heap.h"
#include "chd/core/core_string.h"

class CHD_CORE_EXPORT Core_uuid {
  public:
    CORE_HEAP_OPERATORS
    static constexpr int SIZE = 16;  // bytes

    Core_uuid() = default;  // nil
    explicit Core_uuid(bool generate);
    explicit Core_uuid(uint8_t const (&bytes)[SIZE]);
    Core_uuid(Core_uuid const&) = default;
    Core_uuid& operator=(Core_uuid const&) = default;

    bool is_nil() const;
    bool operator==(Core_uuid const& other) const;
    bool operator!=(Core_uuid const& other) const { return !(*this == other); }
    bool operator<(Core_uuid const& other) const;  // byte order, for sorting

    uint8_t const* bytes() const { return bytes_; }
    std::string to_string() const;
    // Parses the text form (either case); false leaves out unchanged.
    static bool parse(Core_rstr const& text, Core_uuid& out);

  private:
    uint8_t bytes_[SIZE] = {};
};

CHD_CORE_EXPORT std::ostream& operator<<(std::ostream& os, Core_uuid const& id);

#endif
