// Tagged binary stream: typed values in a byte buffer, safe to read back.
//
// Every value is one record:
//   tag      1 byte   'L' long, 'S' string, 'N' null string, 'U' uuid
//   length   4 bytes  payload length, little-endian
//   payload  length bytes
//              'L': 8 bytes, two's complement, little-endian
//              'S': the characters, no terminator (length 0: empty string)
//              'N': nothing (length 0)
//              'U': the 16 bytes of the uuid
//   check    4 bytes  CRC-32 (IEEE) of tag, length and payload, little-endian
// A reader checks the tag against the type asked for, the length against
// the tag and against the bytes left, and the check, before it touches the
// target; any mismatch (a wrong type, a truncated, damaged or foreign record)
// puts the stream into the failed state and leaves the target unchanged.
// A text holding a NUL byte is neither written nor read (the write fails
// the stream, so what was written can always be read back).
// A failed stream reads nothing more and writes nothing more; good() is
// false until clear_failure(). A long read into an int must fit in an int.
// Reading never allocates more than the bytes left in the input.
//
// The stream owns its byte buffer. Writes append at the end; reads consume
// from a read position that starts at the beginning.
#ifndef CORE_CORE_BTAGSTREAM_H
#define CORE_CORE_BTAGSTREAM_H

#include "chd/core/core_export.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "chd/core/core_heap.h"
#include "chd/core/core_status.h"
#include "chd/core/core_string.h"
#include "chd/core/core_uuid.h"

class CHD_CORE_EXPORT Core_btagstream {
  public:
    CORE_HEAP_OPERATORS
    enum Tag : uint8_t { TAG_LONG = 'L', TAG_STRING = 'S', TAG_NULL_STRING = 'N', TAG_UUID = 'U' };
    static constexpr std::size_t HEADER_SIZE = 5;  // tag and length
    static constexpr std::size_t CHECK_SIZE = 4;

    Core_btagstream() = default;                           // empty, for writing
    Core_btagstream(void const* bytes, std::size_t size);  // a copy of bytes, for reading
    explicit Core_btagstream(std::string const& bytes);
    explicit Core_btagstream(std::string&& bytes);        // takes the bytes over

    Core_btagstream& operator<<(long value);
    Core_btagstream& operator<<(int value) { return *this << static_cast<long>(value); }
    Core_btagstream& operator<<(Core_rstr const& text);  // a null string stays null
    Core_btagstream& operator<<(char const* text) { return *this << Core_rstr(text); }
    Core_btagstream& operator<<(Core_uuid const& id);

    Core_btagstream& operator>>(long& value);
    Core_btagstream& operator>>(int& value);
    // The text is copied onto the string's own heap; a null string reads as null.
    Core_btagstream& operator>>(Core_sstr& text);
    Core_btagstream& operator>>(Core_uuid& id);

    bool good() const { return !failed_; }
    bool failed() const { return failed_; }
    explicit operator bool() const { return good(); }
    void clear_failure() { failed_ = false; }
    void fail() { failed_ = true; }

    // Written bytes (the whole buffer, read or not).
    std::string const& bytes() const { return buffer_; }
    std::size_t size() const { return buffer_.size(); }
    std::size_t read_position() const { return read_pos_; }
    std::size_t remaining() const { return buffer_.size() - read_pos_; }
    bool at_end() const { return read_pos_ >= buffer_.size(); }
    void rewind() { read_pos_ = 0; }  // read again from the beginning (keeps a failure)
    void clear();                     // no bytes, read position 0, not failed
    // Hands the written bytes over without a copy (a large content is written once); the
    // stream is then empty, as after clear().
    std::string take_bytes();

    // Replaces the buffer by the bytes of file path (read position 0, not
    // failed) / writes the whole buffer to path. On failure pushes
    // CORE_STREAM_FAILED (path, reason) onto status and returns false; a
    // failed load leaves the stream empty and failed. A file of more than
    // max_bytes is refused ("file too large") without being read.
    bool load_file(Core_rstr const& path, Core_status& status,
                   std::size_t max_bytes = SIZE_MAX);
    bool save_file(Core_rstr const& path, Core_status& status) const;

    static uint32_t crc32(void const* data, std::size_t size, uint32_t crc = 0);

  private:
    void put_record(uint8_t tag, void const* payload, uint32_t length);
    // Checks and consumes the next record if its tag is one of want1/want2;
    // gives its tag, payload and length. False (and failed) otherwise.
    bool take_record(uint8_t want1, uint8_t want2, uint8_t& tag, char const*& payload,
                     uint32_t& length);
    bool read_long(long& value);

    std::string buffer_;
    std::size_t read_pos_ = 0;
    bool failed_ = false;
};

#endif
