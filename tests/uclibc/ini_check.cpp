/*
 * ini_check: drives iniparser the way the version record does (load, dump,
 * look-ups, set, dump_ini, free) and prints everything on standard output,
 * errors on standard error. Built against glibc and against uClibc-ng; both
 * builds must print the same bytes for the same input.
 *
 *   ini_check RECORD [MORE_FILES...]
 *
 * Each further file is only loaded and dumped (malformed input: the parser's
 * own error messages are part of the comparison).
 */
#include <iniparser.h>
#include <stdio.h>
#include <stdlib.h>

static void show_lookups(dictionary *ini)
{
    static const char *const keys[] = {
        "block_0_attribute:block_0_version",
        "BLOCK_0_ATTRIBUTE:Block_0_Path",
        "block_1_attribute:block_1_version",
        "block_1_attribute:block_1_path",
        "numbers:hex",
        "numbers:octal",
        "numbers:negative",
        "numbers:spaced",
        "numbers:junk",
        "numbers:huge",
        "text:quoted",
        "text:single",
        "text:comment_after",
        "text:semicolon_inside",
        "text:continued",
        "text:empty",
        "text:utf8",
        "text:tabs",
        "text:crlf",
        "flags:yes",
        "flags:no",
        "flags:one",
        "flags:true_word",
        "flags:other",
        "missing:key",
        "text:missing",
        ":orphan",
        "orphan",
    };
    for (unsigned i = 0; i < sizeof keys / sizeof keys[0]; i++) {
        const char *s = iniparser_getstring(ini, keys[i], "(default)");
        printf("[%s] string=<%s> int=%d bool=%d double=%.6g\n", keys[i], s, iniparser_getint(ini, keys[i], -1),
               iniparser_getboolean(ini, keys[i], -1), iniparser_getdouble(ini, keys[i], -0.5));
    }
    printf("sections=%d\n", iniparser_getnsec(ini));
    for (int i = 0; i < iniparser_getnsec(ini); i++) {
        const char *sec = iniparser_getsecname(ini, i);
        printf("section %d <%s> keys=%d found=%d\n", i, sec ? sec : "(null)", iniparser_getsecnkeys(ini, sec),
               iniparser_find_entry(ini, sec));
    }
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: ini_check RECORD [MORE_FILES...]\n");
        return 2;
    }
    dictionary *ini = iniparser_load(argv[1]);
    if (!ini) {
        printf("cannot parse file: %s\n", argv[1]);
        return 1;
    }
    puts("== dump");
    iniparser_dump(ini, stdout);
    puts("== lookups");
    show_lookups(ini);
    puts("== set");
    printf("set version=%d\n", iniparser_set(ini, "block_1_attribute:block_1_version", "7"));
    printf("set new section=%d\n", iniparser_set(ini, "block_2_attribute", NULL));
    printf("set in new section=%d\n", iniparser_set(ini, "block_2_attribute:block_2_version", "12"));
    printf("set mixed case=%d\n", iniparser_set(ini, "Block_2_Attribute:Block_2_Path", "/dev/MTD2"));
    printf("set without section=%d\n", iniparser_set(ini, "nosuch:key", "x"));
    iniparser_unset(ini, "text:empty");
    puts("== dump_ini");
    iniparser_dump_ini(ini, stdout);
    iniparser_freedict(ini);

    for (int i = 2; i < argc; i++) {
        fflush(stdout);
        dictionary *more = iniparser_load(argv[i]);
        printf("== load %d: %s\n", i, more ? "loaded" : "refused");
        if (more) {
            iniparser_dump(more, stdout);
            iniparser_freedict(more);
        }
    }
    return 0;
}
