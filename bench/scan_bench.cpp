// Scan speed of scan_replace over a large block in memory, set against a
// bare memchr pass over the same block that stops at every one of a byte
// of the find string. The scan skips with memchr where its rarest byte is
// really rare, and otherwise tests sixteen places at a time, which beats a
// memchr that stops every few hundred bytes.
//
// Four blocks: random bytes (every byte as frequent as any other); "mixed"
// pages of text, binary tables and random bytes, as in the files this tool
// patches, where some bytes are far more frequent than others; nothing but
// 'a'; and runs of 1 to 6 'a' each ended by a 'b', where a find string made
// of 'a' and 'b' meets a partial match at every other byte.
//
// BYTEPATCH_BENCH_MIB sets the block size in MiB (256 by default);
// BYTEPATCH_BENCH_ITERATIONS, when set, fixes the iterations of every case
// (the CI smoke run uses 1) instead of letting the library choose.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bytepatch.h"

const size_t DEFAULT_MIB = 256;
const size_t MIB = 1024 * 1024;
const size_t PLANT_SPACING = 4096;
const size_t PLANT_OFFSET = 2048;  // inside each 4 KiB block, away from its edges
const unsigned char PLANTED[] = ".mbm";
const unsigned char SWAPPED[] = ".png";
const unsigned char ABSENT[] = ".mbq";  // shares the first byte with PLANTED, never occurs
const size_t SHORT_LENGTH = 4;
const size_t LONG_FIND_LENGTH = 4096;
const size_t WORST_LONG_LENGTH = 8191;  // 8190 'a' and a 'b': the longest argument

static size_t block_size;
static int64_t fixed_iterations;
static unsigned char *random_block;  // random bytes, PLANTED every PLANT_SPACING bytes
static unsigned char *a_block;       // nothing but 'a'
static unsigned char *mixed_block;   // text, tables and random pages, NAMED every MIXED_SPACING bytes
static unsigned char *runs_block;    // 'a' runs of 1 to 6, each ended by 'b'
static size_t mixed_planted_count;
static size_t planted_count;
static unsigned char long_find[LONG_FIND_LENGTH];
static unsigned char worst_long[WORST_LONG_LENGTH];
static const unsigned char WORST_SHORT[] = "aaaaaaab";
// A name as the files this tool patches hold them: the capital is the
// rarest byte in the mixed block (random and table pages only), and every
// byte of FREQUENT is among the most frequent of its text pages.
static const unsigned char NAMED[] = "Icon.mbm";
static const unsigned char FREQUENT[] = "tea ten ";
const size_t MIXED_SPACING = 65536;
const size_t PAGE = 4096;
static const char *const WORDS[] = {"the", "of", "and", "to", "in", "is", "that", "for", "it", "as",
                                    "with", "was", "on", "be", "at", "by", "this", "had", "not", "are",
                                    "but", "from", "or", "have", "an", "they", "which", "one", "you",
                                    "were", "her", "all", "she", "there", "would", "their", "we", "him",
                                    "been", "has", "when", "who", "will", "more", "no", "if", "out",
                                    "so", "said", "what", "up", "its", "about", "into", "than", "them",
                                    "can", "only", "other", "new", "some", "could", "time", "these"};

static uint64_t next_random(uint64_t *seed)
{
    // splitmix64: fast, and the same block on every run.
    uint64_t z = (*seed += UINT64_C(0x9E3779B97F4A7C15));
    z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
    z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
    return z ^ (z >> 31);
}

static size_t size_from_environment()
{
    const char *text = getenv("BYTEPATCH_BENCH_MIB");
    if (text == nullptr || *text == '\0')
        return DEFAULT_MIB * MIB;
    char *end = nullptr;
    unsigned long mib = strtoul(text, &end, 10);
    if (*end != '\0' || mib == 0 || mib >= 4096) {
        fprintf(stderr, "scan_bench: BYTEPATCH_BENCH_MIB must be a whole number of MiB from 1 to 4095\n");
        exit(64);
    }
    return mib * MIB;
}

static int64_t iterations_from_environment()
{
    const char *text = getenv("BYTEPATCH_BENCH_ITERATIONS");
    if (text == nullptr || *text == '\0')
        return 0;
    long long iterations = strtoll(text, nullptr, 10);
    return iterations > 0 ? iterations : 0;
}

// Lower-case words, a space or a line break between them and now and then
// the end of a sentence.
static void fill_text(unsigned char *page, size_t size, uint64_t *seed)
{
    size_t at = 0;
    while (at < size) {
        uint64_t choice = next_random(seed);
        const char *word = WORDS[choice % (sizeof WORDS / sizeof WORDS[0])];
        for (; *word != '\0' && at < size; word++)
            page[at++] = static_cast<unsigned char>(*word);
        if (at < size && (choice >> 32) % 12 == 0)
            page[at++] = '.';
        if (at < size)
            page[at++] = (choice >> 40) % 16 == 0 ? '\n' : ' ';
    }
}

// Records of small little-endian numbers: mostly zero bytes.
static void fill_table(unsigned char *page, size_t size, uint64_t *seed)
{
    for (size_t at = 0; at < size; at += 4) {
        uint32_t value = static_cast<uint32_t>(next_random(seed) % 1000);
        for (size_t byte = 0; byte < 4 && at + byte < size; byte++)
            page[at + byte] = static_cast<unsigned char>(value >> (8 * byte));
    }
}

static void fill_random(unsigned char *block, size_t size, uint64_t *seed)
{
    for (size_t at = 0; at < size; at += 8) {
        uint64_t word = next_random(seed);
        memcpy(block + at, &word, size - at < 8 ? size - at : 8);
    }
}

// The cases count on knowing every occurrence: break any '.' 'm' or '.' 'p'
// pair that chance made, so that PLANTED, SWAPPED, ABSENT and NAMED occur
// only where they are planted. Nor a '.' just before a planted string: a
// partial match open there would make the count depend on whether the byte
// that breaks it is tried again as a start.
static size_t plant(unsigned char *block, size_t spacing, const unsigned char *planted, size_t length)
{
    for (size_t at = 0; at + 1 < block_size; at++) {
        if (block[at] == '.' && (block[at + 1] == 'm' || block[at + 1] == 'p'))
            block[at + 1] ^= 0x80;
    }
    size_t count = 0;
    for (size_t at = PLANT_OFFSET; at + length <= block_size; at += spacing) {
        if (block[at - 1] == '.')
            block[at - 1] = '-';
        memcpy(block + at, planted, length);
        count++;
    }
    return count;
}

static bool make_blocks()
{
    random_block = static_cast<unsigned char *>(malloc(block_size));
    a_block = static_cast<unsigned char *>(malloc(block_size));
    mixed_block = static_cast<unsigned char *>(malloc(block_size));
    runs_block = static_cast<unsigned char *>(malloc(block_size));
    if (random_block == nullptr || a_block == nullptr || mixed_block == nullptr || runs_block == nullptr) {
        fprintf(stderr, "scan_bench: cannot allocate four blocks of %zu bytes\n", block_size);
        return false;
    }
    uint64_t seed = 1;
    fill_random(random_block, block_size, &seed);
    planted_count = plant(random_block, PLANT_SPACING, PLANTED, SHORT_LENGTH);

    // Pages of text, then of tables, text again, random bytes (compressed
    // data), in turn.
    for (size_t at = 0; at < block_size; at += PAGE) {
        size_t size = block_size - at < PAGE ? block_size - at : PAGE;
        switch ((at / PAGE) % 4) {
        case 1:
            fill_table(mixed_block + at, size, &seed);
            break;
        case 3:
            fill_random(mixed_block + at, size, &seed);
            break;
        default:
            fill_text(mixed_block + at, size, &seed);
            break;
        }
    }
    mixed_planted_count = plant(mixed_block, MIXED_SPACING, NAMED, sizeof NAMED - 1);

    for (size_t at = 0; at < block_size;) {
        size_t run = next_random(&seed) % 6 + 1;
        for (size_t index = 0; index < run && at < block_size; index++)
            runs_block[at++] = 'a';
        if (at < block_size)
            runs_block[at++] = 'b';
    }
    // Drawn from the middle of the data, so it occurs there at least once.
    memcpy(long_find, random_block + block_size / 2 - LONG_FIND_LENGTH / 2 + 123, LONG_FIND_LENGTH);

    memset(a_block, 'a', block_size);
    memset(worst_long, 'a', WORST_LONG_LENGTH - 1);
    worst_long[WORST_LONG_LENGTH - 1] = 'b';
    return true;
}

static void finish_case(benchmark::State &state)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block_size));
}

// Every other iteration turns the planted strings back, so each one finds
// and writes the same number of occurrences.
static void scan_planted(benchmark::State &state)
{
    bool forward = true;
    for (auto _ : state) {
        uint32_t count = forward
            ? scan_replace(random_block, static_cast<uint32_t>(block_size), PLANTED, SWAPPED, SHORT_LENGTH)
            : scan_replace(random_block, static_cast<uint32_t>(block_size), SWAPPED, PLANTED, SHORT_LENGTH);
        benchmark::DoNotOptimize(count);
        if (count != planted_count) {
            state.SkipWithError("scan_replace missed planted occurrences");
            break;
        }
        forward = !forward;
    }
    if (!forward)
        scan_replace(random_block, static_cast<uint32_t>(block_size), SWAPPED, PLANTED, SHORT_LENGTH);
    finish_case(state);
}

// Replacing a string by itself leaves the data as it was for the next
// iteration, while every occurrence is still found and written.
static void scan_same(benchmark::State &state, unsigned char *block, const unsigned char *find, size_t length,
                      size_t expected)
{
    for (auto _ : state) {
        uint32_t count = scan_replace(block, static_cast<uint32_t>(block_size), find, find,
                                      static_cast<uint32_t>(length));
        benchmark::DoNotOptimize(count);
        if (expected != SIZE_MAX && count != expected) {
            state.SkipWithError("scan_replace found an unexpected number of occurrences");
            break;
        }
    }
    finish_case(state);
}

static void scan_absent(benchmark::State &state)
{
    scan_same(state, random_block, ABSENT, SHORT_LENGTH, 0);
}

static void scan_long_find(benchmark::State &state)
{
    scan_same(state, random_block, long_find, LONG_FIND_LENGTH, SIZE_MAX);
}

static void scan_one_byte(benchmark::State &state)
{
    scan_same(state, random_block, PLANTED, 1, SIZE_MAX);
}

static void scan_worst_long(benchmark::State &state)
{
    scan_same(state, a_block, worst_long, WORST_LONG_LENGTH, 0);
}

static void scan_worst_short(benchmark::State &state)
{
    scan_same(state, a_block, WORST_SHORT, sizeof WORST_SHORT - 1, 0);
}

static void scan_mixed_rare(benchmark::State &state)
{
    scan_same(state, mixed_block, NAMED, sizeof NAMED - 1, mixed_planted_count);
}

static void scan_mixed_frequent(benchmark::State &state)
{
    scan_same(state, mixed_block, FREQUENT, sizeof FREQUENT - 1, SIZE_MAX);
}

static void scan_runs_worst_long(benchmark::State &state)
{
    scan_same(state, runs_block, worst_long, WORST_LONG_LENGTH, 0);
}

static void scan_runs_worst_short(benchmark::State &state)
{
    scan_same(state, runs_block, WORST_SHORT, sizeof WORST_SHORT - 1, 0);
}

// The yardstick: count one byte of the find string with repeated memchr.
static void memchr_count(benchmark::State &state, const unsigned char *block, unsigned char byte)
{
    const unsigned char *end = block + block_size;
    for (auto _ : state) {
        size_t count = 0;
        for (const unsigned char *at = block;
             (at = static_cast<const unsigned char *>(memchr(at, byte, end - at))); at++)
            count++;
        benchmark::DoNotOptimize(count);
    }
    finish_case(state);
}

static void memchr_random(benchmark::State &state)
{
    memchr_count(state, random_block, PLANTED[0]);
}

static void memchr_mixed(benchmark::State &state)
{
    memchr_count(state, mixed_block, NAMED[0]);
}

static void register_case(const char *name, void (*function)(benchmark::State &))
{
    benchmark::internal::Benchmark *registered = benchmark::RegisterBenchmark(name, function);
    registered->Unit(benchmark::kMillisecond);
    if (fixed_iterations > 0)
        registered->Iterations(fixed_iterations);
}

int main(int argc, char **argv)
{
    block_size = size_from_environment();
    fixed_iterations = iterations_from_environment();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 64;
    if (!make_blocks())
        return 3;
    benchmark::AddCustomContext("block_mib", std::to_string(block_size / MIB));
    benchmark::AddCustomContext("planted", std::to_string(planted_count));
    benchmark::AddCustomContext("mixed_planted", std::to_string(mixed_planted_count));

    register_case("memchr_first_byte", memchr_random);
    register_case("scan_planted", scan_planted);
    register_case("scan_absent", scan_absent);
    register_case("scan_one_byte", scan_one_byte);
    register_case("scan_long_find", scan_long_find);
    register_case("scan_worst_8190a_b", scan_worst_long);
    register_case("scan_worst_aaaaaaab", scan_worst_short);
    register_case("memchr_mixed_first_byte", memchr_mixed);
    register_case("scan_mixed_rare", scan_mixed_rare);
    register_case("scan_mixed_frequent", scan_mixed_frequent);
    register_case("scan_runs_8190a_b", scan_runs_worst_long);
    register_case("scan_runs_aaaaaaab", scan_runs_worst_short);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    free(random_block);
    free(a_block);
    free(mixed_block);
    free(runs_block);
    return 0;
}
