"""Training, export and evaluation of vorn's model. Its scripts run as
modules from the top folder of the sources: python3 -m train.build_model."""
