################################################################################
#
# keeperd
#
################################################################################

# SPDX-License-Identifier: MIT

KEEPERD_VERSION = 0.1.0
# No release is published yet: this site is a placeholder (docs/PACKAGING.md).
KEEPERD_SITE = https://downloads.example.org/keeperd
KEEPERD_LICENSE = MIT
KEEPERD_LICENSE_FILES = LICENSE

# The router runs neither image tool: they are not built, and only the
# router's part of the install goes to the target.
KEEPERD_CONF_OPTS = -DBUILD_IMAGE_TOOLS=OFF -DKEEPERD_INIT_SYSTEM=none
KEEPERD_INSTALL_TARGET_OPTS = --component router

# The build host needs only the image tools.
HOST_KEEPERD_CONF_OPTS = -DBUILD_KEEPERD=OFF

# The settings file and the unit as the build wrote them, naming the
# store that KEEPERD_CONF_OPTS chose (KEEPERD_DEFAULT_NVRAM_COMMIT_FILE).
define KEEPERD_INSTALL_DEFAULTS
	$(INSTALL) -D -m 0644 $(KEEPERD_BUILDDIR)/generated/packaging/keeperd.default \
		$(TARGET_DIR)/etc/default/keeperd
endef

define KEEPERD_INSTALL_INIT_SYSV
	$(INSTALL) -D -m 0755 $(KEEPERD_PKGDIR)/S95keeperd \
		$(TARGET_DIR)/etc/init.d/S95keeperd
	$(KEEPERD_INSTALL_DEFAULTS)
endef

define KEEPERD_INSTALL_INIT_SYSTEMD
	$(INSTALL) -D -m 0644 $(KEEPERD_BUILDDIR)/generated/packaging/keeperd.service \
		$(TARGET_DIR)/usr/lib/systemd/system/keeperd.service
	$(KEEPERD_INSTALL_DEFAULTS)
endef

$(eval $(cmake-package))
$(eval $(host-cmake-package))
