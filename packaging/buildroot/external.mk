include $(sort $(wildcard $(BR2_EXTERNAL_IMAGE_UPDATER_PATH)/package/*/*.mk))
