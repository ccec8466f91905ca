import { serviceRequest } from './service';
import { rejectFailEnvelope } from './reply';

export async function redeemGiftCard(code: string): Promise<void> {
  const reply = await serviceRequest('/user/gift-card/redeem', { method: 'POST', body: { code: code.trim() } });
  rejectFailEnvelope(reply, 'redeem failed');
}
