# Boot script for redundant slots (mkimage -A arm -T script -C none -d boot.cmd boot.scr).
# bootcmd runs it; altbootcmd, which U-Boot runs instead once bootcount >
# bootlimit while upgrade_available is set, runs it with slot_trial_failed=1
# (env.txt). The environment gives slot_a_addr and slot_b_addr (where each
# slot's FIT image lies) and bootargs_base (the rest of the command line).
#   image_slot         a or b: the slot to boot
#   upgrade_available  1 while that slot is on trial (set by image_updater,
#                      cleared by image-update --mark-good)
#   bootcount          counted and saved by U-Boot (CONFIG_BOOTCOUNT_ENV)
#                      while upgrade_available is set
#   bootlimit          boots allowed on trial
# A trial past bootlimit, or a slot that does not load, switches to the other
# slot, clears the trial in one saveenv and boots that slot.

if test "${image_slot}" != "b"; then setenv image_slot a; fi
if test -n "${slot_trial_failed}"; then
    echo "slot ${image_slot} did not confirm within ${bootlimit} boots"
else
    echo "booting slot ${image_slot}"
    setenv bootargs "${bootargs_base} image_slot=${image_slot}"
    if test "${image_slot}" = "b"; then bootm ${slot_b_addr}; else bootm ${slot_a_addr}; fi
    echo "slot ${image_slot} does not load"
fi

if test "${image_slot}" = "b"; then setenv image_slot a; else setenv image_slot b; fi
setenv upgrade_available 0
setenv bootcount 0
setenv slot_trial_failed
setenv bootargs
saveenv
echo "falling back to slot ${image_slot}"
setenv bootargs "${bootargs_base} image_slot=${image_slot}"
if test "${image_slot}" = "b"; then bootm ${slot_b_addr}; else bootm ${slot_a_addr}; fi
echo "slot ${image_slot} does not load either"
