// Named constants of the core: the hash functions' multipliers, the slot
// value layout, the sketcher's and the index's limits and defaults, and the
// version string. Each is written here once; code elsewhere uses the name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora {

// SplitMix64 increment (the 64-bit golden ratio); also the default LSH seed
// and the multiplier of the band-seed and band-key derivations.
inline constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ULL;
inline constexpr std::uint64_t kSplitMixMul1 = 0xBF58476D1CE4E5B9ULL;
inline constexpr std::uint64_t kSplitMixMul2 = 0x94D049BB133111EBULL;

// MurmurHash3 fmix64 multipliers.
inline constexpr std::uint64_t kFmixMul1 = 0xFF51AFD7ED558CCDULL;
inline constexpr std::uint64_t kFmixMul2 = 0xC4CEB9FE1A85EC53ULL;

// FxHash word multiplier, used by the byte-string hash.
inline constexpr std::uint64_t kFxMul = 0x517CC1B727220A95ULL;

// Slot values: (round << kRoundShift) | (hash & kLow52); kEmpty marks a slot
// that no round has filled.
inline constexpr unsigned kRoundShift = 52;
inline constexpr std::uint64_t kLow52 = 0x000FFFFFFFFFFFFFULL;
inline constexpr std::uint64_t kEmpty = 0xFFFFFFFFFFFFFFFFULL;

// Sketcher limits and defaults.
// Largest integer token: tokens are unsigned 32-bit numbers.
inline constexpr std::uint64_t kMaxToken = 0xFFFFFFFFULL;
inline constexpr std::uint64_t kMaxSketchSize = 4096;
inline constexpr std::uint64_t kDefaultSketchSize = 128;
inline constexpr std::uint64_t kDefaultSketchSeed = 42;
// Scratch reserved at construction so that sets up to this size never allocate.
inline constexpr std::size_t kScratchReserve = 16384;

// LSH defaults and sizing.
inline constexpr std::uint64_t kDefaultLshSeed = kGoldenGamma;
// Each bucket table is reserved for this many entries per expected item
// (the double nearest to 5/3).
inline constexpr double kReserveFactor = 1.6666666666666667;
// Most distinct band keys a single bucket table may hold.
inline constexpr std::uint64_t kMaxTableKeys = 1ULL << 32;

inline constexpr const char* kVersion = "1.0.1";

}  // namespace velmora
