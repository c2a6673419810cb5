#pragma once
// placeholder: VSK format decoding
