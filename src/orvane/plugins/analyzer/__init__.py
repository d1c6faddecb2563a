"""orvane.plugins.analyzer"""
