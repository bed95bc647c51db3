// SHA-256 digests of an image file: built up from its bytes as they are stored in order, or read
// back from the finished file when they were not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// A SHA-256 digest being built. Its hash state lives behind `state`, which is empty before
// sha256_start(), after sha256_finish(), and when the hash library could not give one.
struct Sha256Digest {
    std::shared_ptr<void> state;
};

// Starts `digest` afresh over no bytes; false when the hash library cannot give a hash state.
bool sha256_start(Sha256Digest& digest);

// Adds the `size` bytes at `data` to `digest`; nothing when it holds no state.
void sha256_add(Sha256Digest& digest, const void* data, std::size_t size);

// Adds `count` zero bytes to `digest`, as a file holds them where nothing was written; nothing when it holds no state.
void sha256_add_zeros(Sha256Digest& digest, std::uint64_t count);

// Returns the digest of the bytes added, as 64 lowercase hexadecimal digits, and ends `digest`; empty when it held no state.
std::string sha256_finish(Sha256Digest& digest);

// Returns the digest of the whole file `path` as sha256_finish() gives it, reading it front to back;
// empty when the file cannot be opened or read to its end, or when `stop` (asked between reads) is true.
std::string sha256_of_file(const std::string& path, const std::function<bool()>& stop);
