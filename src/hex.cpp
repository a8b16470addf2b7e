#include "bytepatch.h"

static int digit_value(char digit)
{
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    return -1;
}

hex_error parse_hex(const char *text, unsigned char *bytes, uint32_t capacity, uint32_t *length,
                    uint32_t *error_at)
{
    *length = 0;
    *error_at = 0;
    uint32_t digits = 0;
    uint32_t last_digit = 0;
    for (uint32_t index = 0; text[index] != '\0'; index++) {
        if (text[index] == ' ')
            continue;
        if (digit_value(text[index]) < 0) {
            *error_at = index;
            return HEX_BAD_DIGIT;
        }
        digits++;
        last_digit = index;
    }
    if (digits % 2 != 0) {
        *error_at = last_digit;
        return HEX_ODD_DIGITS;
    }
    // Spaces may stand between pairs, never inside one: "f f" is refused
    // rather than read as a byte that the user may not have meant.
    uint32_t count = 0;
    for (uint32_t index = 0; text[index] != '\0';) {
        if (text[index] == ' ') {
            index++;
            continue;
        }
        if (text[index + 1] == ' ') {
            *error_at = index + 1;
            return HEX_SPLIT_PAIR;
        }
        // Malformed text is named as such whatever the room; the room only
        // guards a caller that gave less than the text could need.
        if (count < capacity)
            bytes[count] = static_cast<unsigned char>(digit_value(text[index]) * 16 + digit_value(text[index + 1]));
        count++;
        index += 2;
    }
    if (count > capacity)
        return HEX_TOO_LONG;
    *length = count;
    return HEX_OK;
}
