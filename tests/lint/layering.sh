#!/usr/bin/env bash
# Fails when a source folder includes a layer it must not depend on:
#   util    the support library: nothing of the project's other folders
#   detect  the detectors: nothing of the project at all
#   config  configuration: only the support library
#   waf, learn, config: never the proxy (the firewall runs without the relay)
# and where a global is declared:
#   no `extern` declaration in a .cpp file: a global is declared in one header (which its
#   users include) and defined in one .cpp file
#   no global declared `extern` in two headers
#   the proxy's headers include no firewall header but h2_guard.h (it holds the HTTP/2
#   reader's record); where only a pointer crosses, a forward declaration does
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

while IFS= read -r line; do
    echo "layering: extern declaration in a .cpp file (declare it in the header): $line"
    bad=1
done < <(grep -rnE '^\s*extern\s' "$src" --include='*.cpp' | grep -v 'extern "C"')

while IFS= read -r name; do
    echo "layering: $name is declared extern in more than one header:"
    grep -rnE "^\s*extern\s.*[^A-Za-z0-9_]$name(\[[^]]*\])?\s*;" "$src" --include='*.h'
    bad=1
done < <(grep -rhE '^\s*extern\s' "$src" --include='*.h' | grep -v 'extern "C"' |
             sed -E 's/\[[^]]*\]//g; s/\s*;.*$//; s/.*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)$/\1/' |
             sort | uniq -d)

while IFS= read -r line; do
    case "$line" in "$src/proxy/h2_guard.h:"*) continue ;; esac
    echo "layering: a proxy header includes the firewall (forward-declare instead): $line"
    bad=1
done < <(grep -HnE '^\s*#\s*include "waf/' "$src"/proxy/*.h)
exit $bad
