#!/bin/sh
# SPDX-License-Identifier: MIT
# Stand-in for the vendor's NetBIOS name service script: records its call.
# The stand-ins' shared recorder, in the image.
# shellcheck source=/dev/null
. /usr/libexec/standin/record
standin_record "$@"
