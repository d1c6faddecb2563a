"""orvane.native"""
