#!/bin/sh
# SPDX-License-Identifier: MIT
# Stand-in for the vendor's NetBIOS name service script: records its call.
STANDIN=v-exo_nmbd.sh
. /usr/libexec/standin/record
standin_record "$@"
