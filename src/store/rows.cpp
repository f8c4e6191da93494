#include "store/rows.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace velmora::store {

namespace {

// Reads `bytes` at `at`, going on after short reads and signals; false at the
// end of the file.
bool read_fully(int fd, std::uint64_t at, std::size_t bytes, unsigned char* out) {
    while (bytes > 0) {
        const ssize_t got = ::pread(fd, out, bytes, static_cast<off_t>(at));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "pread");
        }
        if (got == 0) return false;
        out += got;
        at += static_cast<std::uint64_t>(got);
        bytes -= static_cast<std::size_t>(got);
    }
    return true;
}

// A run of rows read at once stays below this, so that one call never asks
// for more than the kernel reads in one go.
constexpr std::size_t kMaxRunBytes = std::size_t{1} << 24;

}  // namespace

std::size_t read_rows(int fd, std::uint64_t offset, std::size_t row_bytes, const std::int64_t* rows,
                      std::size_t count, unsigned char* out) {
    const std::uint64_t last_row =
        row_bytes ? (std::numeric_limits<std::uint64_t>::max() - offset) / row_bytes : 0;
    std::size_t i = 0;
    while (i < count) {
        if (rows[i] < 0) throw std::invalid_argument("row numbers must not be negative");
        if (static_cast<std::uint64_t>(rows[i]) >= last_row) return i;  // past any file
        // the run of rows i, i+1, ... that stand one after the other in the file
        std::size_t j = i + 1;
        while (j < count && rows[j] == rows[j - 1] + 1 && (j - i + 1) * row_bytes <= kMaxRunBytes &&
               static_cast<std::uint64_t>(rows[j]) < last_row)
            ++j;
        const std::uint64_t at = offset + static_cast<std::uint64_t>(rows[i]) * row_bytes;
        if (!read_fully(fd, at, (j - i) * row_bytes, out + i * row_bytes)) {
            // the file ends inside the run: find the first row it does not hold whole
            for (std::size_t k = i; k < j; ++k) {
                const std::uint64_t row_at =
                    offset + static_cast<std::uint64_t>(rows[k]) * row_bytes;
                if (!read_fully(fd, row_at, row_bytes, out + k * row_bytes)) return k;
            }
        }
        i = j;
    }
    return count;
}

void pair_similarity(const std::uint64_t* rows, std::size_t width, const std::int64_t* a,
                     const std::int64_t* b, std::size_t count, double* out) noexcept {
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint64_t* x = rows + static_cast<std::size_t>(a[k]) * width;
        const std::uint64_t* y = rows + static_cast<std::size_t>(b[k]) * width;
        std::size_t same = 0;
        for (std::size_t i = 0; i < width; ++i) same += x[i] == y[i];
        out[k] = static_cast<double>(same) / static_cast<double>(width);
    }
}

}  // namespace velmora::store
