/* A GPIO chip for the system tests, preloaded over libgpiod 1.x: one chip, named by
 * FAKE_GPIO_CHIP, whose every line reads the first character of the file named by
 * FAKE_GPIO_VALUE ('0' pressed, anything else or no file released). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct gpiod_chip {
    int unused;
};
struct gpiod_line {
    int unused;
};

static struct gpiod_chip chip;
static struct gpiod_line line;

struct gpiod_chip* gpiod_chip_open_by_name(const char* name) {
    const char* want = getenv("FAKE_GPIO_CHIP");
    return want && name && strcmp(want, name) == 0 ? &chip : NULL;
}

struct gpiod_line* gpiod_chip_get_line(struct gpiod_chip* c, unsigned int offset) {
    (void)offset;
    return c == &chip ? &line : NULL;
}

int gpiod_line_request_input(struct gpiod_line* l, const char* consumer) {
    (void)consumer;
    return l == &line ? 0 : -1;
}

int gpiod_line_get_value(struct gpiod_line* l) {
    if (l != &line) return -1;
    const char* path = getenv("FAKE_GPIO_VALUE");
    FILE* f = path ? fopen(path, "r") : NULL;
    if (!f) return 1;
    int c = fgetc(f);
    fclose(f);
    return c == '0' ? 0 : 1;
}

void gpiod_line_release(struct gpiod_line* l) { (void)l; }

void gpiod_chip_close(struct gpiod_chip* c) { (void)c; }
