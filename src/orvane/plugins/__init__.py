"""orvane.plugins"""
