#!/usr/bin/env bash
# Checks that a shared libtolvane exports the public interface alone:
#
#   bash .ci/check-exports.sh LIBRARY INCLUDE-DIR
#
# lists the symbols of LIBRARY's dynamic table that name tolvane:: (nm -DC
# --defined-only), and fails on any of them that holds "::Impl" (a class's
# private implementation), "std::_Rb_tree" (a map's internals instantiated
# over one of our types), or a tolvane:: name that no header of
# INCLUDE-DIR/tolvane declares. A name is checked at two levels: the
# namespace's member (tolvane::Conn, tolvane::dfproto::GetText) and, when
# there is one, the class's member (tolvane::Conn::ShakeHands). Instances of
# standard templates over our types (std::_Sp_counted_deleter<tolvane::
# ByteStream*, ...>) pass when every tolvane:: name in them does.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 LIBRARY INCLUDE-DIR" >&2
  exit 2
fi
lib=$1 include=$2

# The names that the headers declare, one a line, qualified, and a line
# "namespace NS" for each namespace. The headers are laid out in Google
# style, which this reads by indentation: what a namespace holds starts in
# column 0, a class's members (functions, nested types, data members) in
# column 2; continuation lines and function bodies are indented further.
declared_names() {
  awk '
    # The identifier that ends TEXT, after a type and any * or &.
    function last_word(text,   w, n) {
      sub(/[ \t]+$/, "", text)
      n = split(text, w, /[ \t*&]+/)
      return w[n]
    }
    # The name that a declaration line declares.
    function name_of(line,   w) {
      sub(/\/\/.*/, "", line)
      gsub(/\[\[[^]]*\]\]/, "", line)
      gsub(/TOLVANE_(NO_)?EXPORT/, "", line)
      if (line ~ /^[ \t]*(class|struct|union|enum)[ \t]/) {
        sub(/^[ \t]*(enum[ \t]+class|enum[ \t]+struct|class|struct|union|enum)[ \t]+/, "", line)
        split(line, w, /[ \t:;{]+/)
        return w[1]
      }
      if (index(line, "(")) {
        line = substr(line, 1, index(line, "(") - 1)
        return line ~ /operator/ ? "operator" : last_word(line)
      }
      sub(/[ \t]*[;={].*$/, "", line)
      return last_word(line)
    }
    /^namespace [A-Za-z_:]+ \{/ { ns = $2; print "namespace " ns; next }
    /^} *\/\/ namespace/ { ns = ""; next }
    ns == "" || /^[ \t]*(\/\/|#|$)/ || /^(template|using|typedef|static_assert)/ { next }
    /^};/ { cls = ""; next }
    /^[A-Za-z]/ {
      name = name_of($0)
      print ns "::" name
      # A class defined here (not declared only, not an enumeration): its members follow.
      cls = ($0 ~ /^(class|struct|union)[ \t]/ && $0 !~ /;[ \t]*(\/\/.*)?$/) ? name : ""
      next
    }
    /^  [A-Za-z~]/ && cls != "" { print ns "::" cls "::" name_of($0) }
  ' "$include"/tolvane/*.h | sort -u
}

# The symbols that name tolvane::, without their addresses: "T name".
exported() {
  nm -DC --defined-only "$lib" | sed 's/^[0-9a-f]* //' | { grep -F 'tolvane::' || true; }
}

# Each of the symbols on standard input that fails, with the reasons; $1:
# the declared names.
not_public() {
  awk -v names="$1" '
    BEGIN {
      n = split(names, line, "\n")
      for (i = 1; i <= n; i++) {
        if (split(line[i], w, " ") == 2 && w[1] == "namespace") namespaces[w[2]] = 1
        else declared[line[i]] = 1
      }
    }
    {
      why = ""
      if (index($0, "::Impl")) why = why " ::Impl"
      if (index($0, "std::_Rb_tree")) why = why " std::_Rb_tree"
      rest = $0
      while (match(rest, /tolvane::[A-Za-z0-9_~:]*[A-Za-z0-9_~]/)) {
        name = substr(rest, RSTART, RLENGTH)
        rest = substr(rest, RSTART + RLENGTH)
        ns = "tolvane"  # the longest namespace that the name is in
        for (space in namespaces) {
          if (index(name, space "::") == 1 && length(space) > length(ns)) ns = space
        }
        split(substr(name, length(ns) + 3), part, "::")
        if (!((ns "::" part[1]) in declared)) {
          why = why " " ns "::" part[1]
        } else if (part[2] != "" && !((ns "::" part[1] "::" part[2]) in declared)) {
          why = why " " ns "::" part[1] "::" part[2]
        }
      }
      if (why != "") print "  " $0 "\n      not public:" why
    }
  '
}

compgen -G "$include/tolvane/*.h" >/dev/null || { echo "$0: no headers in $include/tolvane" >&2; exit 2; }
names=$(declared_names)
symbols=$(exported)
echo "$(basename "$lib") exports $(printf '%s' "$symbols" | grep -c . || true) symbols naming tolvane::"
printf '%s\n' "$symbols" | sed 's/^/  /'
bad=$(printf '%s\n' "$symbols" | not_public "$names")
if [ -n "$bad" ]; then
  echo "$(basename "$lib") exports what no public header of $include/tolvane declares:" >&2
  printf '%s\n' "$bad" >&2
  exit 1
fi
