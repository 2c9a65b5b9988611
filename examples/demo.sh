#!/usr/bin/env bash
# Runs vxmend on the house example in a scratch directory and shows what it
# changed in the two images. The files in examples/ are never written.
#
#   examples/demo.sh [PATH_TO_VXMEND]     (default: build/vxmend in the repository)
#
# Set DEMO_KEEP=1 to keep the scratch directory with the rewritten images.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
tool="${1:-$root/build/vxmend}"
name=house01
base="${name%??}"

if [ ! -x "$tool" ]; then
  echo "demo.sh: no vxmend at $tool (build it first, see README.md in the repository)" >&2
  exit 1
fi
# The runs happen inside the scratch directory, so a relative path must be resolved first.
tool="$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")"

scratch="$(mktemp -d)"
if [ "${DEMO_KEEP:-}" = 1 ]; then
  echo "scratch directory: $scratch"
else
  trap 'rm -rf "$scratch"' EXIT
fi
for file in "${name}_org.dxf" "${name}_mod.dxf" "$name.lst" "$base.xpr" "$base.cat"; do
  cp "$here/$file" "$scratch/"
done
# The copies must be writable even when the checkout is not.
chmod u+w "$scratch"/*

cd "$scratch"
echo "== vxmend -i -v $name"
"$tool" -i -v "$name"
echo
echo "== vxmend -c $name"
"$tool" -c "$name"
echo
echo "== changes against examples/"
python3 "$here/show_changes.py" "$here" "$scratch" "$name"
