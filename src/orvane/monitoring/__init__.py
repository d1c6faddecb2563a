"""orvane.monitoring"""
