#include "chd/core/core_uuid.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>

namespace {

// Fills bytes from the kernel's random source, then std::random_device, then
// a seeded generator; it never throws.
void fill_random(uint8_t* bytes, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = getrandom(bytes + got, size - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
    if (got == size) {
        return;
    }
    // std::random_device may throw when it has no source; nothing here may.
    try {
        std::random_device rd;
        for (; got < size; ++got) {
            bytes[got] = static_cast<uint8_t>(rd());
        }
        return;
    } catch (...) {
    }
    // Last resort: the clock and a counter, mixed; a new value on every
    // call in practice, though not an unpredictable one.
    static uint64_t counter = 0;
    uint64_t seed =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (++counter * 0x9E3779B97F4A7C15u);
    std::mt19937_64 mix(seed);
    for (; got < size; ++got) {
        bytes[got] = static_cast<uint8_t>(mix());
    }
}

// Uids are drawn for every transient design object, so the kernel is asked for a block
// of random bytes at a time, not for every uid. Each thread has a block of its own; a
// child process made by fork must not hand out its parent's remaining bytes, so the block
// of a thread is refilled after any fork.
std::atomic<unsigned> forks{0};

void count_fork() { forks.fetch_add(1, std::memory_order_relaxed); }

struct Random_block {
    static constexpr std::size_t SIZE = 4096;
    uint8_t bytes[SIZE];
    std::size_t used = SIZE;
    unsigned generation = 0;
};

void take_random(uint8_t* out, std::size_t size) {
    static bool const registered = pthread_atfork(nullptr, nullptr, count_fork) == 0;
    thread_local Random_block block;
    unsigned const now = forks.load(std::memory_order_relaxed);
    if (!registered || size > Random_block::SIZE) {
        fill_random(out, size);
        return;
    }
    if (block.generation != now || Random_block::SIZE - block.used < size) {
        fill_random(block.bytes, Random_block::SIZE);
        block.used = 0;
        block.generation = now;
    }
    std::memcpy(out, block.bytes + block.used, size);
    // What was handed out is not kept.
    std::memset(block.bytes + block.used, 0, size);
    block.used += size;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool is_dash_position(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

}  // namespace

Core_uuid::Core_uuid(bool generate) {
    if (!generate) {
        return;
    }
    take_random(bytes_, SIZE);
    bytes_[6] = static_cast<uint8_t>((bytes_[6] & 0x0F) | 0x40);  // version 4
    bytes_[8] = static_cast<uint8_t>((bytes_[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

Core_uuid::Core_uuid(uint8_t const (&bytes)[SIZE]) {
    std::memcpy(bytes_, bytes, SIZE);
}

bool Core_uuid::is_nil() const {
    for (uint8_t b : bytes_) {
        if (b) {
            return false;
        }
    }
    return true;
}

bool Core_uuid::operator==(Core_uuid const& other) const {
    return std::memcmp(bytes_, other.bytes_, SIZE) == 0;
}

bool Core_uuid::operator<(Core_uuid const& other) const {
    return std::memcmp(bytes_, other.bytes_, SIZE) < 0;
}

std::string Core_uuid::to_string() const {
    static char const digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < SIZE; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text.push_back(digits[bytes_[i] >> 4]);
        text.push_back(digits[bytes_[i] & 0x0F]);
    }
    return text;
}

bool Core_uuid::parse(Core_rstr const& text, Core_uuid& out) {
    if (text.length() != 36) {
        return false;
    }
    uint8_t bytes[SIZE];
    int nibble = 0;
    for (std::size_t i = 0; i < 36; ++i) {
        char c = text.str()[i];
        if (is_dash_position(i)) {
            if (c != '-') {
                return false;
            }
            continue;
        }
        int v = hex_value(c);
        if (v < 0) {
            return false;
        }
        if (nibble % 2 == 0) {
            bytes[nibble / 2] = static_cast<uint8_t>(v << 4);
        } else {
            bytes[nibble / 2] = static_cast<uint8_t>(bytes[nibble / 2] | v);
        }
        ++nibble;
    }
    std::memcpy(out.bytes_, bytes, SIZE);
    return true;
}

std::ostream& operator<<(std::ostream& os, Core_uuid const& id) {
    return os << id.to_string();
}
