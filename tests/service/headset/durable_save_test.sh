# A save of either stand-in's state reaches the disk before its rename, and the rename the folder
# after it, so a power cut leaves the old state or the new one, never an empty file; a save whose
# bytes cannot be synced is refused and leaves the old state. What a disk keeps through a cut is
# beyond a test: this shows the order of the syncs, through the fsync probe.
source "$KORVEL_BLACKBOX_LIB"
source "$(dirname "$0")/sdk_states.sh"

states="$WORK/states"
mkdir -p "$states"
ab="$states/ab.json"
yar="$states/yar.json"
ab_state >"$ab"
printf '{}' >"$yar"
log="$WORK/synced"
probe=(ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0" LD_PRELOAD="$KORVEL_FSYNC_PROBE"
  FSYNC_PROBE_LOG="$log" FSYNC_PROBE_FILES=1)

# saves_of FILE: what the log shows of FILE's saves, one word each: "data" for a sync of a
# temporary file beside it, "rename" for its rename onto FILE, "folder" for a sync of its folder.
saves_of() {
  local file=$1 folder
  folder=$(dirname "$file")
  awk -v file="$file" -v folder="$folder" '
    index($0, file ".tmp-") == 1 { words = words " data"; next }
    $1 == "rename" && index($2, file ".tmp-") == 1 && $3 == file { words = words " rename"; next }
    $0 == folder { words = words " folder" }
    END { print substr(words, 2) }' "$log"
}

mkdir -p "$WORK/watch"
seen="$WORK/watch/seen.json"
start_service "${probe[@]}" ABVLOR_SDK_STATE="$ab" ABVLOR_SDK_SEEN="$seen" YAR_SDK_STATE="$yar"
# The Brisel device is stored by its first write; the one after it is a save of its own.
set_brisel_volume 20 >/dev/null
: >"$log"
check "headphone write" "$(set_muting 1)" '{"code":200,"msg":"","data":null}'
check "headphone save: data synced, renamed, folder synced" "$(saves_of "$ab")" "data rename folder"
check "seen file's save: data synced, renamed, folder synced" "$(saves_of "$seen" | tr " " "\n" | sort -u | tr "\n" " ")" "data folder rename "
: >"$log"
check "Brisel write" "$(set_brisel_volume 30)" '{"code":200,"data":null,"msg":"Success"}'
check "Brisel save: data synced, renamed, folder synced" "$(saves_of "$yar")" "data rename folder"
: >"$log"
check "headphone read" "$(code_of "$(post /v1/headphone/get_property "$HEADSET_IDS&device_type=1&pro_str=MutingState&pro_val=0")")" "200"
check "a read syncs no state" "$(saves_of "$ab")" ""
stop_service

# A disk that cannot sync the new bytes: the write is refused and the old state stays, whole.
cp "$ab" "$WORK/ab.before"
cp "$yar" "$WORK/yar.before"
start_service "${probe[@]}" FSYNC_PROBE_FAIL_FILES="$states/" ABVLOR_SDK_STATE="$ab" YAR_SDK_STATE="$yar"
check "unsynced headphone write refused" "$(set_muting 0)" '{"code":400,"msg":"Set property failed: Unknown error","data":null}'
check "unsynced Brisel write refused" "$(set_brisel_volume 40)" '{"code":500,"data":null,"msg":"Failed to set property: General"}'
check "headphone state as it was" "$(cmp "$ab" "$WORK/ab.before" && echo same)" "same"
check "Brisel state as it was" "$(cmp "$yar" "$WORK/yar.before" && echo same)" "same"
check "no temporary file left" "$(ls "$states" | grep -c '\.tmp-')" "0"
stop_service
finish
