/* The tests' own Argon2id: prints the 32-byte key of a recording file as hex, so the test reader derives it
 * without the relay's code. The salt comes as hex in argv[1] (salts are any 16 bytes, which an argument of
 * raw bytes cannot carry), the passphrase on stdin, read to its end and used byte for byte. Parameters are
 * those of the file key: version 0x13, 2 passes, 19456 KiB, 1 lane. */
#include <argon2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s SALT_HEX < passphrase\n", argv[0]);
        return 2;
    }
    size_t hex_len = strlen(argv[1]);
    if (hex_len == 0 || hex_len % 2 != 0) {
        fprintf(stderr, "salt must be an even, non-zero number of hex digits\n");
        return 2;
    }
    size_t salt_len = hex_len / 2;
    unsigned char* salt = malloc(salt_len);
    if (salt == NULL) return 1;
    for (size_t i = 0; i < salt_len; ++i) {
        int hi = hex_value(argv[1][2 * i]);
        int lo = hex_value(argv[1][2 * i + 1]);
        if (hi < 0 || lo < 0) {
            fprintf(stderr, "salt is not hex\n");
            return 2;
        }
        salt[i] = (unsigned char)(hi * 16 + lo);
    }

    size_t cap = 256;
    size_t len = 0;
    unsigned char* pass = malloc(cap);
    if (pass == NULL) return 1;
    for (;;) {
        if (len == cap) {
            cap *= 2;
            unsigned char* grown = realloc(pass, cap);
            if (grown == NULL) return 1;
            pass = grown;
        }
        size_t n = fread(pass + len, 1, cap - len, stdin);
        len += n;
        if (n == 0) break;
    }
    if (ferror(stdin)) {
        fprintf(stderr, "could not read the passphrase\n");
        return 1;
    }

    unsigned char key[32];
    int rc = argon2_hash(2, 19456, 1, pass, len, salt, salt_len, key, sizeof key, NULL, 0, Argon2_id,
                         ARGON2_VERSION_13);
    if (rc != ARGON2_OK) {
        fprintf(stderr, "argon2: %s\n", argon2_error_message(rc));
        return 1;
    }
    for (size_t i = 0; i < sizeof key; ++i) printf("%02x", key[i]);
    printf("\n");
    free(pass);
    free(salt);
    return 0;
}
