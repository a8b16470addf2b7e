#include "bytepatch.h"

uint32_t signature_of(const unsigned char *data, uint32_t size)
{
    // Big-endian whatever the machine; a file shorter than four bytes gives
    // the word of the bytes it has, which can never be the expected one.
    uint32_t signature = 0;
    for (uint32_t position = 0; position < 4 && position < size; position++)
        signature = signature * 256 + data[position];
    return signature;
}

int check_signature()
{
    if (state.signature == EXPECTED_SIGNATURE)
        return 0;
    say(stderr,
            "\n%s: invalid signature for %s - expected 0x%08X, got 0x%08X\n\n"
            "edit the file anyway? (not recommended) (yes/N): ",
            program_name(), state.target_path, static_cast<unsigned>(EXPECTED_SIGNATURE),
            static_cast<unsigned>(state.signature));
    if (confirm_yes())
        return 0;
    say(stderr, "file %s will not be modified, exiting\n\n", state.target_path);
    state.declined = true;
    return EXIT_DECLINED;
}
