// Fuzzes the hexadecimal byte-pair parser against a model that reads the
// text the other way round: split at spaces into words, every word made of
// hexadecimal digits, an even count of digits in all, and every word of an
// even length (a word of odd length means a space inside a pair).
//
// Input layout: one byte of capacity (0 to 255; the output block is exactly
// that large, for the sanitizers), then the text (a NUL ends it early).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bytepatch.h"
#include "fuzz_input.h"

namespace {

int value_of(char digit)
{
    const char *digits = "0123456789abcdef";
    char lower = digit >= 'A' && digit <= 'F' ? static_cast<char>(digit - 'A' + 'a') : digit;
    const char *at = lower != '\0' ? strchr(digits, lower) : nullptr;
    return at == nullptr ? -1 : static_cast<int>(at - digits);
}

struct model_result {
    hex_error error;
    uint32_t at;
    std::vector<unsigned char> bytes;
};

model_result model(const std::string &text, uint32_t capacity)
{
    model_result result = {HEX_OK, 0, {}};
    size_t digits = 0;
    size_t last = 0;
    for (size_t index = 0; index < text.size(); index++) {
        if (text[index] == ' ')
            continue;
        if (value_of(text[index]) < 0)
            return {HEX_BAD_DIGIT, static_cast<uint32_t>(index), {}};
        digits++;
        last = index;
    }
    if (digits % 2 != 0)
        return {HEX_ODD_DIGITS, static_cast<uint32_t>(last), {}};
    size_t start = 0;
    while (start < text.size()) {
        if (text[start] == ' ') {
            start++;
            continue;
        }
        size_t end = text.find(' ', start);
        if (end == std::string::npos)
            end = text.size();
        if ((end - start) % 2 != 0)
            return {HEX_SPLIT_PAIR, static_cast<uint32_t>(end), {}};
        for (size_t index = start; index < end; index += 2)
            result.bytes.push_back(static_cast<unsigned char>(value_of(text[index]) * 16 + value_of(text[index + 1])));
        start = end;
    }
    if (result.bytes.size() > capacity)
        return {HEX_TOO_LONG, 0, {}};
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input input = {data, size, 0};
    uint32_t capacity = take_byte(&input);
    std::string text(reinterpret_cast<const char *>(data + input.at), remaining(&input));
    text = text.substr(0, strlen(text.c_str()));

    model_result expected = model(text, capacity);
    unsigned char *bytes = static_cast<unsigned char *>(malloc(capacity > 0 ? capacity : 1));
    uint32_t length = 12345;
    uint32_t at = 12345;
    hex_error error = parse_hex(text.c_str(), bytes, capacity, &length, &at);
    bool same = error == expected.error;
    if (same && error == HEX_OK)
        same = length == expected.bytes.size() && (length == 0 || memcmp(bytes, expected.bytes.data(), length) == 0);
    else if (same && error != HEX_TOO_LONG)
        same = at == expected.at && length == 0;
    free(bytes);
    if (!same) {
        fprintf(stderr, "\nparse_hex differs from the model for '%s': error %d at %u, expected %d at %u\n",
                text.c_str(), error, at, expected.error, expected.at);
        abort();
    }
    return 0;
}
