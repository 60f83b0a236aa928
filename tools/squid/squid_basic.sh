#!/usr/bin/env bash
# squid demanding Basic authentication (see squid_auth.sh).
#   squid_basic.sh DIR USER PASSWORD
exec bash "$(dirname "$0")/squid_auth.sh" basic "$@"
