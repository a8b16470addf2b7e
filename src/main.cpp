#include "bytepatch.h"

int main(int argc, char **argv)
{
    return run_bytepatch(argc, argv);
}
