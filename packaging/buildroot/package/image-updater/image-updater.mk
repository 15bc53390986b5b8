################################################################################
#
# image-updater
#
################################################################################

# Built from the project tree this external tree lives in (packaging/buildroot).
IMAGE_UPDATER_VERSION = 0.1.0
IMAGE_UPDATER_SITE = $(realpath $(BR2_EXTERNAL_IMAGE_UPDATER_PATH)/../..)
IMAGE_UPDATER_SITE_METHOD = local
# The host's build folders have no place in the copy.
IMAGE_UPDATER_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS = --exclude '/build*'
IMAGE_UPDATER_SUPPORTS_IN_SOURCE_BUILD = NO
IMAGE_UPDATER_DEPENDENCIES = iniparser libsodium libubootenv zlib

# No zstd yet: the updater decompresses nothing until updates come from a
# stream; with them, zstd joins the dependencies (and, for the static program,
# -DUCLIBC_ZSTD_LIBRARY names the staging directory's libzstd.a, built without
# legacy formats).
IMAGE_UPDATER_CONF_OPTS = -DUPDATER_ZSTD=OFF

# cmake-package passes -DBUILD_TESTING=OFF, which leaves the simulators and
# the tests out, and installs with DESTDIR=$(TARGET_DIR): the chosen program as
# /usr/sbin/image_updater, image_mark_good beside it (image-update
# --mark-good) and the starter /usr/sbin/image-update.
ifeq ($(BR2_PACKAGE_IMAGE_UPDATER_STATIC_UCLIBC),y)
IMAGE_UPDATER_CONF_OPTS += \
	-DUPDATER_UCLIBC=ON \
	-DUPDATER_INSTALL_PROGRAM=image_updater_uclibc \
	-DUCLIBC_SYSROOT=$(STAGING_DIR) \
	-DUCLIBC_INIPARSER_LIBRARY=$(STAGING_DIR)/usr/lib/libiniparser.a \
	-DUCLIBC_INIPARSER_INCLUDE_DIR=$(STAGING_DIR)/usr/include/iniparser \
	-DUCLIBC_SODIUM_LIBRARY=$(STAGING_DIR)/usr/lib/libsodium.a
else
IMAGE_UPDATER_CONF_OPTS += -DUPDATER_INSTALL_PROGRAM=image_updater
endif

$(eval $(cmake-package))
