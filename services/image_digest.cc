#include "services/image_digest.h"

#include <algorithm>
#include <mutex>

#include <gcrypt.h>

#include "platform/platform.h"
#include "services/io_buffer.h"

namespace {

// Bytes read from the image file at a time when it is read back.
constexpr std::size_t read_block = std::size_t{4} << 20;
// Zero bytes added at a time.
constexpr std::size_t zero_block = std::size_t{1} << 20;

// Readies the hash library once per process: its version check sets it up, and nothing here uses its
// secure memory, which it would otherwise ask to be set up first.
void ready_library()
{
    static std::once_flag once;
    std::call_once(once, [] {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

// The library's handle held by `digest`; nullptr when it holds none.
gcry_md_hd_t handle_of(const Sha256Digest& digest)
{
    return static_cast<gcry_md_hd_t>(digest.state.get());
}

}  // namespace

bool sha256_start(Sha256Digest& digest)
{
    ready_library();
    digest.state.reset();
    gcry_md_hd_t handle = nullptr;
    if (gcry_md_open(&handle, GCRY_MD_SHA256, 0) != 0 || handle == nullptr) return false;
    digest.state = std::shared_ptr<void>(handle, [](void* state) { gcry_md_close(static_cast<gcry_md_hd_t>(state)); });
    return true;
}

void sha256_add(Sha256Digest& digest, const void* data, std::size_t size)
{
    gcry_md_hd_t handle = handle_of(digest);
    if (handle != nullptr && size != 0) gcry_md_write(handle, data, size);
}

void sha256_add_zeros(Sha256Digest& digest, std::uint64_t count)
{
    if (handle_of(digest) == nullptr || count == 0) return;
    static const IoBuffer zeros = make_io_buffer(zero_block);  // a fresh buffer starts zeroed
    while (count > 0) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, zero_block));
        sha256_add(digest, zeros.data(), piece);
        count -= piece;
    }
}

std::string sha256_finish(Sha256Digest& digest)
{
    gcry_md_hd_t handle = handle_of(digest);
    if (handle == nullptr) return {};
    const unsigned char* bytes = gcry_md_read(handle, GCRY_MD_SHA256);
    std::string hex;
    if (bytes != nullptr) {
        const char* const digits = "0123456789abcdef";
        const unsigned int length = gcry_md_get_algo_dlen(GCRY_MD_SHA256);
        for (unsigned int i = 0; i < length; ++i) {
            hex += digits[bytes[i] >> 4];
            hex += digits[bytes[i] & 0x0f];
        }
    }
    digest.state.reset();
    return hex;
}

std::string sha256_of_file(const std::string& path, const std::function<bool()>& stop)
{
    Sha256Digest digest;
    if (!sha256_start(digest)) return {};
    InputFile* file = platform::open_input_file("", path);
    if (file == nullptr) return {};
    IoBuffer buffer = make_io_buffer(read_block);
    bool error = false;
    for (;;) {
        if (stop && stop()) {
            platform::close_input_file(file);
            return {};
        }
        const std::size_t got = platform::read_input_file(file, buffer.data(), buffer.size, error);
        sha256_add(digest, buffer.data(), got);
        if (error || got < buffer.size) break;
    }
    platform::close_input_file(file);
    if (error) return {};
    return sha256_finish(digest);
}
