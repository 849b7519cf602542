#!/usr/bin/env bash
# Writes a topology file (docs/topology.md) of many LUNs with several paths each, for machines larger than
# the default one:
#
#   scripts/topology.sh LUNS PATHS [--blocks N] > big.txt && simhost --memory --topology big.txt
#
# PATHS (1, or an even number up to 32) paths a LUN: two FC HBAs (one when PATHS is 1), each linked to
# PATHS/2 target ports of every array, half of them on each of the array's two controllers (so PATHS/2 is
# even, or 1).  An array presents at most 256 LUNs, so there are as many arrays as 256 LUNs need; LUNs
# are Korval KT58800s of N blocks (default 2097152, 1 GiB), owned by the array's controllers in turn.
set -euo pipefail

usage_text="usage: $0 LUNS PATHS [--blocks N]   (PATHS: 1, 2, or a multiple of 4 up to 32)"
usage() {
  echo "$usage_text" >&2
  exit 2
}
if [[ $# -eq 1 && ($1 == --help || $1 == -h) ]]; then
  echo "$usage_text"
  exit 0
fi
[[ $# -ge 2 ]] || usage
luns=$1 paths=$2 blocks=2097152
shift 2
while (($#)); do
  case $1 in
  --blocks) [[ $# -ge 2 ]] || usage; blocks=$2; shift 2 ;;
  *) usage ;;
  esac
done
[[ $luns =~ ^[0-9]+$ && $luns -ge 1 ]] || usage
[[ $blocks =~ ^[0-9]+$ && $blocks -ge 1 ]] || usage
case $paths in
1) hbas=1 ports=1 ;;
2) hbas=2 ports=1 ;;
*)
  [[ $paths =~ ^[0-9]+$ && $paths -le 32 && $((paths % 4)) -eq 0 ]] || usage
  hbas=2 ports=$((paths / 2))
  ;;
esac
arrays=$(((luns + 255) / 256))

echo "# $luns LUNs x $paths paths: $hbas HBA(s), $arrays array(s), $ports target port(s) of each array per HBA."
echo "# Written by scripts/topology.sh $luns $paths --blocks $blocks"
echo "host local"
for ((h = 0; h < hbas; h++)); do
  echo "hba fc$h host=local transport=fc port=$((h + 2))"
done
for ((a = 0; a < arrays; a++)); do
  echo "controller a${a}A array=array$a"
  echo "controller a${a}B array=array$a"
  # Each HBA sees target ports of its own: half on controller A (port group 1), half on B (group 2).
  for ((h = 0; h < hbas; h++)); do
    for ((p = 0; p < ports; p++)); do
      if ((ports == 1)); then side=$(((h % 2) == 0 ? 0 : 1)); else side=$((p % 2)); fi
      controller=$([[ $side -eq 0 ]] && echo A || echo B)
      echo "target-port a${a}h${h}p${p} controller=a${a}${controller} rtp=$((h * ports + p + 1)) tpg=$((side + 1))"
    done
  done
done
for ((l = 0; l < luns; l++)); do
  a=$((l / 256))
  owner=$([[ $((l % 2)) -eq 0 ]] && echo A || echo B)
  printf 'lun lun%d array=array%d number=%d vendor=KORVAL product=KT58800 serial=GEN%06d blocks=%d owner=a%d%s\n' \
    "$l" "$a" "$((l % 256))" "$l" "$blocks" "$a" "$owner"
done
for ((h = 0; h < hbas; h++)); do
  for ((a = 0; a < arrays; a++)); do
    for ((p = 0; p < ports; p++)); do
      echo "link fc$h a${a}h${h}p${p}"
    done
  done
done
