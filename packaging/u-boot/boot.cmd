# Boot script for redundant slots (mkimage -A arm -T script -C none -d boot.cmd boot.scr).
# The board's environment provides slot_a_addr and slot_b_addr (where each
# slot's FIT image lies) and bootargs_base (the rest of the command line).
#   image_slot         a or b: the slot to boot
#   upgrade_available  1 while that slot is on trial (set by image_updater)
#   bootcount          counted by U-Boot (CONFIG_BOOTCOUNT_ENV) while on trial
#   bootlimit          boots allowed on trial before altbootcmd runs
# bootcmd boots image_slot; altbootcmd (bootcount > bootlimit) and a slot
# that does not load switch to the other slot, clear the trial and boot it.

setenv slot_other 'if test "${image_slot}" = "b"; then setenv image_slot a; else setenv image_slot b; fi'
setenv slot_fallback 'run slot_other; setenv upgrade_available 0; setenv bootcount 0; saveenv; run slot_load'
setenv slot_load 'if test "${image_slot}" = "b"; then setenv slot_addr ${slot_b_addr}; else setenv slot_addr ${slot_a_addr}; fi; setenv bootargs "${bootargs_base} image_slot=${image_slot}"; bootm ${slot_addr}'
setenv altbootcmd 'echo "slot ${image_slot} did not confirm after ${bootcount} boots"; run slot_fallback'
test -n "${image_slot}" || setenv image_slot a
run slot_load
echo "slot ${image_slot} does not load"
run slot_fallback
