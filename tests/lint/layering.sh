#!/usr/bin/env bash
# Fails when a source folder includes a layer it must not depend on:
#   util    the support library: nothing of the project's other folders
#   detect  the detectors: nothing of the project at all
#   config  configuration: only the support library
#   waf, learn, config: never the proxy (the firewall runs without the relay)
# usage: layering.sh SOURCE_DIR
set -u
src=${1:?usage: layering.sh SOURCE_DIR}/src
bad=0
check() { # folder allowed-folders...
    local dir=$1; shift
    local allowed=" $dir $* "
    while IFS= read -r line; do
        file=${line%%:*}
        inc=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<< "$line")
        case "$allowed" in *" $inc "*) ;; *)
            echo "layering: $file includes $inc/ (${dir}/ may include: $*)"
            bad=1 ;;
        esac
    done < <(grep -rHE '^\s*#\s*include "[a-z_]+/' "$src/$dir" 2>/dev/null)
}
check util
check detect
check config util
check learn util waf detect
check waf util detect learn
exit $bad
