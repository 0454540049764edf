/*
 * Calls the library from plain C and prints its version.
 */
#include <stdio.h>

#include "zelto_api.h"

int main(void) {
    printf("zelto_api %s\n", zelto_get_api_version());
    return 0;
}
