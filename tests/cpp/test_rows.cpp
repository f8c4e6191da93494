// Core tests of the numbered-row reader (store/rows.hpp) on a real file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "check.hpp"
#include "store/rows.hpp"

using velmora::store::pair_similarity;
using velmora::store::read_rows;

TEST_CASE("rows: numbered rows, runs of neighbours, a short file and bad numbers") {
    char path[] = "/tmp/velmora-rows-XXXXXX";
    const int fd = ::mkstemp(path);
    CHECK(fd >= 0);
    // 9 rows of 3 bytes after a 2-byte header; row r holds r, r+1, r+2
    std::string bytes = "hh";
    for (int r = 0; r < 9; ++r)
        for (int k = 0; k < 3; ++k) bytes.push_back(static_cast<char>(r + k));
    CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));

    const std::vector<std::int64_t> rows = {4, 5, 6, 0, 8, 8, 2};
    std::vector<unsigned char> out(rows.size() * 3, 0xff);
    CHECK(read_rows(fd, 2, 3, rows.data(), rows.size(), out.data()) == rows.size());
    std::vector<unsigned char> want;
    for (const auto r : rows)
        for (int k = 0; k < 3; ++k) want.push_back(static_cast<unsigned char>(r + k));
    CHECK_RANGE_EQ(out, want);

    // the file ends inside row 8: a run reaching it stops there, and so does a lone row
    CHECK(::ftruncate(fd, 2 + 8 * 3 + 1) == 0);
    const std::vector<std::int64_t> run = {6, 7, 8};
    CHECK(read_rows(fd, 2, 3, run.data(), run.size(), out.data()) == 2);
    const std::vector<std::int64_t> past = {1, 40};
    CHECK(read_rows(fd, 2, 3, past.data(), past.size(), out.data()) == 1);

    const std::vector<std::int64_t> negative = {1, -1};
    CHECK_THROWS(read_rows(fd, 2, 3, negative.data(), negative.size(), out.data()),
                 std::invalid_argument);
    ::close(fd);
    ::unlink(path);
    CHECK_THROWS(read_rows(fd, 2, 3, rows.data(), 1, out.data()), std::system_error);
}

TEST_CASE("rows: pair similarity counts equal positions over the width") {
    // rows 0 and 1 share 3 of 4 positions, row 2 none of row 0's
    const std::vector<std::uint64_t> rows = {1, 2, 3, 4, 1, 2, 3, 9, 5, 6, 7, 8};
    const std::vector<std::int64_t> a = {0, 0, 1, 2};
    const std::vector<std::int64_t> b = {1, 2, 1, 0};
    std::vector<double> out(a.size(), -1.0);
    pair_similarity(rows.data(), 4, a.data(), b.data(), a.size(), out.data());
    CHECK(out == (std::vector<double>{0.75, 0.0, 1.0, 0.0}));
}
