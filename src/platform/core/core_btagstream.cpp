/*
 * Writes and reads a sequence of typed values as self-checking records in one byte buffer. A
 * record is a tag byte, a four-byte length, the payload and a CRC over all of these, with numbers
 * stored low byte first. Writers go through put_record() and readers through take_record(), which
 * must meet the same types in the order they were written. The first failure sets failed_, after
 * which records are neither added nor taken until clear(); a failed read leaves the caller's
 * variable as it was.
 */
#include "chd/core/core_btagstream.h"

#include <isa-l/crc.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

uint32_t get_u32(char const* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    }
    return v;
}

// The payload length each tag allows (-1: any).
long fixed_length(uint8_t tag) {
    switch (tag) {
        case Core_btagstream::TAG_LONG:
            return 8;
        case Core_btagstream::TAG_NULL_STRING:
            return 0;
        case Core_btagstream::TAG_UUID:
            return Core_uuid::SIZE;
        case Core_btagstream::TAG_STRING:
            return -1;
        // -2 can equal neither the "any" marker nor a real length, so take_record() refuses an
        // unknown tag on its length too.
        default:
            return -2;  // not a tag of this stream
    }
}

}  // namespace

// The CRC-32 of zlib and gzip (IEEE polynomial, reflected, inverted before and after),
// computed by ISA-L with carry-less multiplication: several times faster than zlib's table,
// the same values, and chained the same way (pass the CRC of what came before).
uint32_t Core_btagstream::crc32(void const* data, std::size_t size, uint32_t crc) {
    // An empty piece leaves a chained CRC unchanged, and data is not looked at.
    if (size == 0)
        return crc;
    return crc32_gzip_refl(crc, static_cast<unsigned char const*>(data), size);
}

Core_btagstream::Core_btagstream(void const* bytes, std::size_t size)
    : buffer_(bytes ? static_cast<char const*>(bytes) : "", bytes ? size : 0) {}

Core_btagstream::Core_btagstream(std::string const& bytes) : buffer_(bytes) {}

Core_btagstream::Core_btagstream(std::string&& bytes) : buffer_(std::move(bytes)) {}

std::string Core_btagstream::take_bytes() {
    // A moved-from string has unspecified contents, so clear() is needed to make the buffer empty
    // again. It also drops failed_, so a writing failure has to be noticed before the bytes are
    // taken.
    std::string bytes = std::move(buffer_);
    clear();
    return bytes;
}

void Core_btagstream::clear() {
    buffer_.clear();
    read_pos_ = 0;
    failed_ = false;
}

void Core_btagstream::put_record(uint8_t tag, void const* payload, uint32_t length) {
    if (failed_) {
        return;
    }
    // Kept as an offset, not a pointer, because the appends below may move the buffer. A long
    // takes 1 + 4 + 8 + 4 = 17 bytes, a null string 9.
    std::size_t begin = buffer_.size();
    buffer_.push_back(static_cast<char>(tag));
    put_u32(buffer_, length);
    if (length) {
        buffer_.append(static_cast<char const*>(payload), length);
    }
    put_u32(buffer_, crc32(buffer_.data() + begin, buffer_.size() - begin));
}

Core_btagstream& Core_btagstream::operator<<(long value) {
    // Shifting the unsigned form is well defined for negative values as well: -2 is stored as FE
    // followed by seven FF bytes, and read_long() rebuilds it from them.
    auto v = static_cast<unsigned long>(value);
    char payload[8];
    for (int i = 0; i < 8; ++i) {
        payload[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    put_record(TAG_LONG, payload, 8);
    return *this;
}

Core_btagstream& Core_btagstream::operator<<(Core_rstr const& text) {
    // Null has a tag of its own, so that reading can reset the text instead of giving it an empty
    // copy; a non-null text of length 0 is a TAG_STRING record without payload.
    if (text.is_null()) {
        put_record(TAG_NULL_STRING, nullptr, 0);
        return *this;
    }
    if (text.length() > UINT32_MAX - HEADER_SIZE - CHECK_SIZE) {
        failed_ = true;  // not representable in one record
        return *this;
    }
    if (std::memchr(text.str(), '\0', text.length())) {
        failed_ = true;  // a reader refuses a text holding NUL: refuse to write it
        return *this;
    }
    put_record(TAG_STRING, text.str(), static_cast<uint32_t>(text.length()));
    return *this;
}

Core_btagstream& Core_btagstream::operator<<(Core_uuid const& id) {
    put_record(TAG_UUID, id.bytes(), Core_uuid::SIZE);
    return *this;
}

// Takes the next record if its tag is want1 or want2, its length suits the tag and its CRC
// matches. read_pos_ moves only on success, so a refused record stays unread. Running out of bytes
// counts as a failure as well. On success payload points into buffer_ and holds only until the
// buffer changes.
bool Core_btagstream::take_record(uint8_t want1, uint8_t want2, uint8_t& tag, char const*& payload,
                                  uint32_t& length) {
    if (failed_) {
        return false;
    }
    std::size_t left = remaining();
    // This must come first: it keeps the header reads inside the buffer and the subtraction for
    // fits from wrapping. With 17 bytes left, a length of 8 fits and 9 does not.
    if (left < HEADER_SIZE + CHECK_SIZE) {
        failed_ = true;
        return false;
    }
    char const* p = buffer_.data() + read_pos_;
    tag = static_cast<uint8_t>(p[0]);
    length = get_u32(p + 1);
    long fixed = fixed_length(tag);
    bool tag_ok = tag == want1 || tag == want2;
    bool length_ok = fixed == -1 || fixed == static_cast<long>(length);
    // Compare without adding to the length, so a huge length cannot wrap.
    bool fits = length <= left - HEADER_SIZE - CHECK_SIZE;
    if (!tag_ok || !length_ok || !fits) {
        failed_ = true;
        return false;
    }
    // The stored CRC sits where length says, so it can be read only once the length is known to
    // fit.
    uint32_t stored = get_u32(p + HEADER_SIZE + length);
    if (stored != crc32(p, HEADER_SIZE + length)) {
        failed_ = true;
        return false;
    }
    payload = p + HEADER_SIZE;
    read_pos_ += HEADER_SIZE + length + CHECK_SIZE;
    return true;
}

bool Core_btagstream::read_long(long& value) {
    uint8_t tag = 0;
    char const* payload = nullptr;
    uint32_t length = 0;
    if (!take_record(TAG_LONG, TAG_LONG, tag, payload, length)) {
        return false;
    }
    unsigned long v = 0;
    for (int i = 0; i < 8; ++i) {
        v |= static_cast<unsigned long>(static_cast<unsigned char>(payload[i])) << (8 * i);
    }
    value = static_cast<long>(v);
    return true;
}

Core_btagstream& Core_btagstream::operator>>(long& value) {
    long v = 0;
    if (read_long(v)) {
        value = v;
    }
    return *this;
}

// Reads a long record and narrows it. For 3000000000, above INT_MAX, the position returns to the
// start of the record and value is untouched.
Core_btagstream& Core_btagstream::operator>>(int& value) {
    std::size_t before = read_pos_;
    long v = 0;
    if (!read_long(v)) {
        return *this;
    }
    if (v < INT_MIN || v > INT_MAX) {
        read_pos_ = before;  // the value stays unread; the stream fails on it
        failed_ = true;
        return *this;
    }
    value = static_cast<int>(v);
    return *this;
}

Core_btagstream& Core_btagstream::operator>>(Core_sstr& text) {
    uint8_t tag = 0;
    char const* payload = nullptr;
    uint32_t length = 0;
    if (!take_record(TAG_STRING, TAG_NULL_STRING, tag, payload, length)) {
        return *this;
    }
    if (tag == TAG_NULL_STRING) {
        text.reset();
        return *this;
    }
    // The payload is not terminated in the buffer: copy through a local string.
    std::string copy(payload, length);
    // take_record() has already stepped over the record, so the position goes back by the same
    // amount, leaving it unread as with other failures.
    if (std::memchr(copy.data(), '\0', copy.size())) {
        // A text cannot hold NUL; such bytes were not written by this stream.
        read_pos_ -= HEADER_SIZE + length + CHECK_SIZE;
        failed_ = true;
        return *this;
    }
    text.copy(text.heap(), Core_rstr(copy.c_str(), copy.size()));
    return *this;
}

Core_btagstream& Core_btagstream::operator>>(Core_uuid& id) {
    uint8_t tag = 0;
    char const* payload = nullptr;
    uint32_t length = 0;
    if (!take_record(TAG_UUID, TAG_UUID, tag, payload, length)) {
        return *this;
    }
    // The tag's fixed length has already guaranteed exactly this many payload bytes.
    uint8_t bytes[Core_uuid::SIZE];
    std::memcpy(bytes, payload, Core_uuid::SIZE);
    id = Core_uuid(bytes);
    return *this;
}

bool Core_btagstream::load_file(Core_rstr const& path, Core_status& status,
                                std::size_t max_bytes) {
    clear();
    std::FILE* f = std::fopen(path.str(), "rb");
    if (!f) {
        failed_ = true;
        status.push(CORE_STREAM_FAILED, path, std::strerror(errno));
        return false;
    }
    // A file larger than the caller accepts is refused before it is read.
    bool too_large = false;
    // This size is only an early test: if seeking fails or the file grows, the limit is enforced
    // by the loop below.
    if (std::fseek(f, 0, SEEK_END) == 0) {
        long const size = std::ftell(f);
        too_large = size > 0 && static_cast<unsigned long>(size) > max_bytes;
        std::fseek(f, 0, SEEK_SET);
    }
    char chunk[4096];
    std::size_t n;
    while (!too_large && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        // buffer_ never exceeds max_bytes here, so the subtraction cannot wrap. With a limit of
        // 5000, a first chunk of 4096 leaves 904, and a second chunk of 1000 is refused.
        too_large = n > max_bytes - buffer_.size();  // it grew while being read
        if (!too_large)
            buffer_.append(chunk, n);
    }
    bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad || too_large) {
        buffer_.clear();
        failed_ = true;
        status.push(CORE_STREAM_FAILED, path, too_large ? "file too large" : "read error");
        return false;
    }
    return true;
}

bool Core_btagstream::save_file(Core_rstr const& path, Core_status& status) const {
    std::FILE* f = std::fopen(path.str(), "wb");
    if (!f) {
        status.push(CORE_STREAM_FAILED, path, std::strerror(errno));
        return false;
    }
    bool ok = std::fwrite(buffer_.data(), 1, buffer_.size(), f) == buffer_.size();
    // Closing flushes what is still buffered and can fail itself, so its result counts. It stands
    // first in the expression so that the file is closed even after a short write.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        status.push(CORE_STREAM_FAILED, path, "write error");
        return false;
    }
    return true;
}
