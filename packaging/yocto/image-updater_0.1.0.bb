SUMMARY = "Firmware image updater of the board, and its starter"
DESCRIPTION = "image_updater writes a firmware image's flash partitions and \
file sets, then restarts the board; image-update, its starter, runs it and \
shows its progress. A board holding /etc/image_updater/ed25519.pub applies \
only images signed for it."
# The project tree holds no license file yet.
LICENSE = "CLOSED"

# Built from the project tree that holds this layer (conf/layer.conf names it
# IMAGE_UPDATER_TREE), out of tree in ${B}. To build from the repository
# instead, drop externalsrc and set SRC_URI, SRCREV and S.
inherit cmake externalsrc
EXTERNALSRC = "${IMAGE_UPDATER_TREE}"
EXTERNALSRC_SYMLINKS = ""

DEPENDS = "iniparser libsodium libubootenv zlib"

# No simulators, tests or benchmarks (no GoogleTest, no FUSE). The cmake class
# installs with DESTDIR=${D}: the chosen program as ${sbindir}/image_updater,
# image_mark_good beside it, the starter as ${sbindir}/image-update. All
# unstripped: the -dbg package
# gets the debug information. No zstd yet: the updater decompresses nothing
# until updates come from a stream, which add zstd to DEPENDS.
EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DUPDATER_ZSTD=OFF"

# The program installed as ${sbindir}/image_updater:
#   default        image_updater, linked against the image's C library and the
#                  shared iniparser and libsodium
#   static-uclibc  image_updater_uclibc, fully static against uClibc-ng. OE-core
#                  has no uClibc-ng: set IMAGE_UPDATER_UCLIBC_SYSROOT to a
#                  uClibc-ng sysroot (usr/include, usr/lib) that also holds
#                  libiniparser.a (headers in usr/include/iniparser) and
#                  libsodium.a built for it.
IMAGE_UPDATER_UCLIBC_SYSROOT ??= ""
PACKAGECONFIG ??= ""
PACKAGECONFIG[static-uclibc] = "-DUPDATER_UCLIBC=ON -DUPDATER_INSTALL_PROGRAM=image_updater_uclibc -DUCLIBC_SYSROOT=${IMAGE_UPDATER_UCLIBC_SYSROOT} -DUCLIBC_INIPARSER_LIBRARY=${IMAGE_UPDATER_UCLIBC_SYSROOT}/usr/lib/libiniparser.a -DUCLIBC_INIPARSER_INCLUDE_DIR=${IMAGE_UPDATER_UCLIBC_SYSROOT}/usr/include/iniparser -DUCLIBC_SODIUM_LIBRARY=${IMAGE_UPDATER_UCLIBC_SYSROOT}/usr/lib/libsodium.a,-DUPDATER_INSTALL_PROGRAM=image_updater"

python () {
    if bb.utils.contains('PACKAGECONFIG', 'static-uclibc', True, False, d) and not d.getVar('IMAGE_UPDATER_UCLIBC_SYSROOT'):
        raise bb.parse.SkipRecipe("PACKAGECONFIG static-uclibc needs IMAGE_UPDATER_UCLIBC_SYSROOT, a uClibc-ng sysroot")
}

FILES:${PN} = "${sbindir}/image_updater ${sbindir}/image_mark_good ${sbindir}/image-update"
