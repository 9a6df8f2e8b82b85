/*
 * Computes a file's SHA-256 by streaming it through an OpenSSL digest context in fixed-size
 * blocks, and returns lowercase hex text or nullopt if the open, any read or any digest step
 * fails.
 */
#include "commands/patcher/file_hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "util/text.hpp"

namespace tamsel::patcher {
namespace {

// One buffer of this size is allocated per call and reused for every read, so memory use does not
// grow with the file's size.
constexpr std::size_t kBlockBytes = 1'048'576;

// Closes the descriptor on every return after a successful open, the digest-setup failures
// included.
struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

} // namespace

std::optional<std::string> file_sha256_hex(const std::filesystem::path& path) {
    // O_NONBLOCK: a FIFO at a file's place fails the read instead of hanging the patch run.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    // Built only after the failed-open check, so -1 is never passed to close.
    const FdCloser closer{fd};
    // Sequential reads let the kernel read ahead the whole way.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    const std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    std::vector<unsigned char> buffer(kBlockBytes);
    // The loop ends only when read returns 0 at end of file; EINTR is retried, and any other error
    // gives nullopt, so a partly read file never produces a digest.
    while (true) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) {
            return std::nullopt;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        return std::nullopt;
    }
    // For SHA-256, length is 32, which gives 64 hex digits.
    return text::hex_lower(digest, length);
}

} // namespace tamsel::patcher
