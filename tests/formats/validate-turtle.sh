#!/bin/sh
# The bundle's Turtle against the LV2 schemas that lv2-dev installs.
set -eu
bundle=$1
vocabulary=$2
schemas=$(dpkg -L lv2-dev | grep '\.ttl$')
exec sord_validate $schemas "$vocabulary" "$bundle"/*.ttl
