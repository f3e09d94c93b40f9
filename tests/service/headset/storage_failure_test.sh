# The stand-in SDKs' state on a full disk and on a read-only folder: every write is refused with
# its route's error envelope and the reason on the service's standard error stream, the state
# files stay whole, and once the disk takes writes again the next write is stored.
source "$KORVEL_BLACKBOX_LIB"
source "$(dirname "$0")/sdk_states.sh"

disk="$WORK/disk"
mkdir -p "$disk"
if ! mount -t tmpfs -o size=64k,mode=0700 tmpfs "$disk" 2>"$WORK/mount.err"; then
  echo "skipped: a small tmpfs is needed as a disk to fill, and mounting one failed: $(cat "$WORK/mount.err")"
  exit 77
fi
trap 'umount "$disk" 2>/dev/null; cleanup' EXIT

ab_state >"$disk/ab.json"
printf '{}' >"$disk/yar.json"
start_service ABVLOR_SDK_STATE="$disk/ab.json" YAR_SDK_STATE="$disk/yar.json"

# A stored write on either SDK, so each file holds a device the refused writes must not lose.
check "first headphone write" "$(set_muting 1)" '{"code":200,"msg":"","data":null}'
check "first Brisel write" "$(set_brisel_volume 30)" '{"code":200,"data":null,"msg":"Success"}'

# expect_refused_and_kept NAME MUTING VOLUME REASON: both writes, each of a value the device does
# not hold yet, answer their error envelope, say REASON for each file and both files keep their
# bytes; then the disk is given back and the next writes are stored.
expect_refused_and_kept() {
  local name=$1 muting=$2 volume=$3 reason=$4 file
  cp "$disk/ab.json" "$WORK/ab.before"
  cp "$disk/yar.json" "$WORK/yar.before"
  check "$name: headphone write refused" "$(set_muting "$muting")" \
    '{"code":400,"msg":"Set property failed: Unknown error","data":null}'
  check "$name: Brisel write refused" "$(set_brisel_volume "$volume")" \
    '{"code":500,"data":null,"msg":"Failed to set property: General"}'
  # Reads change nothing, so they write nothing and are still answered.
  check "$name: headphone read" "$(code_of "$(post /v1/headphone/get_property "$HEADSET_IDS&device_type=1&pro_str=MutingState&pro_val=0")")" "200"
  check "$name: Brisel read" "$(code_of "$(post /v2/brisel/get_property "device_type=1&pro_str=mainVol&pro_val=0")")" "200"
  check "$name: headphone state whole" "$(cmp "$disk/ab.json" "$WORK/ab.before" && echo same)" "same"
  check "$name: Brisel state whole" "$(cmp "$disk/yar.json" "$WORK/yar.before" && echo same)" "same"
  check "$name: no temporary file left" "$(ls "$disk" | grep -c tmp)" "0"
  for file in ab yar; do
    check "$name: $file.json's refused save said why" \
      "$(grep -c "^stand-in SDK: the state file $disk/$file.json cannot be saved: .*$reason; it is left as it is$" "$WORK"/service.*.err)" "1"
  done
  : >"$(ls "$WORK"/service.*.err)"
}

dd if=/dev/zero of="$disk/filler" bs=4k 2>/dev/null
expect_refused_and_kept "full disk" 0 70 "No space left on device"
rm "$disk/filler"
check "space freed: headphone write" "$(set_muting 0)" '{"code":200,"msg":"","data":null}'
check "space freed: Brisel write" "$(set_brisel_volume 70)" '{"code":200,"data":null,"msg":"Success"}'
check "space freed: headphone write stored" "$(ab_muting "$disk/ab.json")" "0"
check "space freed: Brisel write stored" "$(brisel_volume)" "70"

mount -o remount,ro "$disk"
expect_refused_and_kept "read-only folder" 1 40 "Read-only file system"
mount -o remount,rw "$disk"
check "writable again: headphone write" "$(set_muting 1)" '{"code":200,"msg":"","data":null}'
check "writable again: Brisel write" "$(set_brisel_volume 40)" '{"code":200,"data":null,"msg":"Success"}'
check "writable again: headphone write stored" "$(ab_muting "$disk/ab.json")" "1"
check "writable again: Brisel write stored" "$(brisel_volume)" "40"
check "service still up" "$(kill -0 "$SERVICE_PID" && echo up)" "up"
stop_service
finish
